/*
 * Computes a file's SHA-256 with OpenSSL's EVP interface, streaming the file through a 1 MiB heap
 * buffer with POSIX reads. Scoped owners release the descriptor and the digest context on every
 * exit, including throws.
 */
#include "download.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "error.hpp"
#include "text.hpp"

namespace brimvale {

namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

std::string hash_file(const std::filesystem::path& path) {
    // fail reads errno when it is called, so it must run straight after the failing system call,
    // before anything else can overwrite errno.
    const auto fail = [&path] {
        return LauncherError::io(path, std::error_code(errno, std::generic_category()));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw fail();
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw LauncherError::io(display_text(path), "cannot start SHA-256");
    }
    constexpr std::size_t buffer_size = 1024 * 1024;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[buffer_size]);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), buffer_size);
        if (got < 0) {
            // A read interrupted by a signal is retried rather than reported as a failure.
            if (errno == EINTR) {
                continue;
            }
            throw fail();
        }
        // Zero bytes read means end of file; a zero-length file hashes the empty input.
        if (got == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    // For SHA-256 the length is 32 bytes, which gives the 64 hexadecimal characters.
    return to_hex(digest, length);
}

} // namespace brimvale
