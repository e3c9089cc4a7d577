#include "core/platform/pending_file.hpp"

#include "core/platform/common/internal.hpp"

namespace brimvale::platform {

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        temporary_ = std::exchange(other.temporary_, {});
        file_ = std::move(other.file_);
    }
    return *this;
}

PendingFile::~PendingFile() {
    discard();
}

void PendingFile::discard() noexcept {
    if (!temporary_.empty()) {
        // Best effort: whoever gave up on the file reports its own failure. An open file cannot
        // be deleted on Windows, so it is closed first.
        static_cast<void>(file_.close());
        internal::remove_quietly(temporary_);
        temporary_.clear();
    }
}

Result<void> PendingFile::write(const void* data, std::size_t size) {
    return file_.write_all(data, size);
}

Result<void> PendingFile::finish_writing(bool durable) {
    if (durable) {
        if (auto synced = file_.sync(); !synced) {
            return synced;
        }
    }
    return file_.close();
}

} // namespace brimvale::platform
