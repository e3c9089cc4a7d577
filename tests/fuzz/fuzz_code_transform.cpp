// The code transform of the patch format: the readers of its parameters and of executables'
// headers, and the rewrite both ways. The input is read as parameters and as an executable (each
// may refuse it, with PatchError, or find nothing); then its first bytes describe a layout and an
// address map and the rest is the content: encoding then decoding must give the content back, and
// so must decoding then encoding, and the applier's reads of encoded blocks must agree with the
// whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "code_transform.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace brimvale::patch;

// Reads little-endian numbers off the front of the input; zero once it runs out.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::uint64_t next(int width) {
        std::uint64_t value = 0;
        for (int i = 0; i < width && !bytes_.empty(); ++i) {
            value |= std::uint64_t{static_cast<unsigned char>(bytes_.front())} << (8 * i);
            bytes_.remove_prefix(1);
        }
        return value;
    }

    std::string_view rest() const { return bytes_; }

private:
    std::string_view bytes_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using brimvale::fuzz::require;
    const std::string_view input = brimvale::fuzz::input_text(data, size);
    try {
        read_transform(input, input.size(), input.size());
    } catch (const PatchError& error) {
        require(error.problem() == Problem::damaged, "damaged parameters are called damaged");
    }
    const Executable exe = read_executable(input);
    std::uint64_t end = 0;
    for (const Region& region : exe.layout.regions) {
        require(region.size > 0 && region.offset >= end && region.offset + region.size <= size,
                "an executable's regions lie inside it");
        end = region.offset + region.size;
    }

    Reader reader(input);
    const auto span_log =
        static_cast<unsigned>(min_span_log + reader.next(1) % (max_span_log - min_span_log + 1));
    const std::uint64_t address_space = std::uint64_t{2} << span_log;
    const std::uint64_t region_count = reader.next(1) % 8;
    const std::uint64_t move_count = reader.next(1) % 8;
    FileLayout layout;
    layout.base = reader.next(4);
    struct Shape {
        std::uint64_t gap, size, address;
        bool code;
    };
    std::vector<Shape> shapes;
    for (std::uint64_t i = 0; i < region_count; ++i) {
        const std::uint64_t gap = reader.next(1);
        const std::uint64_t length = reader.next(2);
        shapes.push_back({gap >> 1, length, reader.next(4), (gap & 1) != 0});
    }
    std::vector<Move> moves;
    for (std::uint64_t i = 0; i < move_count; ++i) {
        const std::uint64_t from = reader.next(4) % address_space;
        const std::uint64_t length = reader.next(2);
        moves.push_back({from, length, reader.next(4) % address_space});
    }
    const std::string content(reader.rest());
    std::uint64_t at = 0;
    for (const Shape& shape : shapes) {
        at += shape.gap;
        if (at >= content.size()) {
            break;
        }
        const std::uint64_t length = std::min<std::uint64_t>(shape.size, content.size() - at);
        if (length > 0) {
            layout.regions.push_back({at, length, shape.address, shape.code});
        }
        at += length;
    }

    const AddressMap map(moves, span_log);
    const FileTransform transform(layout, span_log, map);
    std::string bytes = content;
    transform.encode(0, bytes.data(), bytes.size());
    const std::string encoded = bytes;
    transform.decode(0, bytes.data(), bytes.size());
    require(bytes == content, "decoding undoes encoding");
    transform.decode(0, bytes.data(), bytes.size());
    transform.encode(0, bytes.data(), bytes.size());
    require(bytes == content, "encoding undoes decoding");

    MemoryInput raw(content);
    EncodedInput old(raw, transform);
    for (std::size_t from = 0; from < content.size(); from += 1 + from % 5000) {
        const std::size_t length = std::min<std::size_t>(content.size() - from, 1 + from % 9000);
        std::string piece(length, '\0');
        old.read_at(from, piece.data(), length);
        require(piece == encoded.substr(from, length), "a block of OLD reads as in the whole");
    }
    return 0;
}
