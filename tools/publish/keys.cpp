#include "keys.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/model/envelope.hpp"
#include "core/model/text.hpp"
#include "core/platform/files.hpp"
#include "failure.hpp"
#include "storage.hpp"

namespace brimvale::dist {

namespace {

// A secret key file is one short line; anything much larger is not one.
constexpr std::size_t secret_file_limit = 1024;

// Wipes a text that held secret material before its memory is released.
class WipedText {
public:
    explicit WipedText(std::string text) : text_(std::move(text)) {}
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { sodium_memzero(text_.data(), text_.size()); }
    std::string& get() { return text_; }

private:
    std::string text_;
};

// Windows keeps who may open a file in its access control list, which this check does not read;
// there the key belongs in a folder only the studio's account can open (see --help).
#ifdef _WIN32
constexpr bool permission_bits_tell_access = false;
#else
constexpr bool permission_bits_tell_access = true;
#endif

// A secret key that other users of the machine can read can sign releases in the studio's name;
// one they can write can be swapped for theirs. Either is refused before it is used.
void require_private(const std::filesystem::path& secret_file) {
    if (!permission_bits_tell_access) {
        return;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(secret_file, ec);
    if (ec || !fs::exists(status)) {
        return; // Reading it reports what is wrong.
    }
    constexpr fs::perms others = fs::perms::group_all | fs::perms::others_all;
    if ((status.permissions() & others) == fs::perms::none) {
        return;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o",
                  static_cast<unsigned>(status.permissions() & fs::perms::mask) & 07777u);
    throw Failure("the secret key file " + display_text(secret_file) +
                  " can be read or written by other users (mode " + mode +
                  "); make it private with chmod 600 " + display_text(secret_file));
}

std::string public_text_of(const unsigned char* public_key) {
    return encode_base64(
        std::string_view(reinterpret_cast<const char*>(public_key), crypto_sign_PUBLICKEYBYTES));
}

} // namespace

std::string generate_key(const std::filesystem::path& secret_file) {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    unsigned char seed[crypto_sign_SEEDBYTES];
    crypto_sign_keypair(public_key, secret_key);
    crypto_sign_ed25519_sk_to_seed(seed, secret_key);
    WipedText line(
        encode_base64(std::string_view(reinterpret_cast<const char*>(seed), sizeof seed)) + "\n");
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(secret_key, sizeof secret_key);

    // Any existing name is refused, a dangling symbolic link included, and the file is born
    // private, so there is no moment in which others could open it.
    auto file = platform::File::create_private(secret_file);
    if (!file) {
        if (file.error().reason == platform::Reason::exists) {
            throw Failure("the secret key file " + display_text(secret_file) +
                          " already exists; refusing to overwrite it");
        }
        throw Failure("cannot create the secret key file " + display_text(secret_file) + ": " +
                      system_text(file.error()));
    }
    const std::string_view text = line.get();
    auto written = file->write_all(text.data(), text.size());
    if (written) {
        written = file->sync();
    }
    if (auto closed = file->close(); written) {
        written = std::move(closed);
    }
    if (!written) {
        // The file is ours (created here); a half-written key must not be mistaken for a good
        // one.
        std::error_code ignored;
        std::filesystem::remove(secret_file, ignored);
        throw Failure("cannot write the secret key file " + display_text(secret_file) + ": " +
                      system_text(written.error()));
    }
    return public_text_of(public_key);
}

SecretKey SecretKey::load(const std::filesystem::path& secret_file) {
    const auto malformed = [&secret_file] {
        return Failure("the secret key file " + display_text(secret_file) +
                       " is malformed: expected one line of Base64 holding a 32-byte seed");
    };
    require_private(secret_file);
    if (regular_file_size(secret_file).value_or(0) > secret_file_limit) {
        throw malformed();
    }
    std::optional<std::string> read = read_small_file(secret_file, secret_file_limit);
    if (!read) {
        throw Failure("the secret key file " + display_text(secret_file) +
                      " does not exist (create one with `brimvale-dist keygen`)");
    }
    WipedText content(std::move(*read));
    std::string& text = content.get();
    // One line: the newline that ends it (written by keygen, or by an editor) is not part of it.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
    }
    std::optional<std::string> decoded = decode_base64(text);
    WipedText seed(decoded ? std::move(*decoded) : std::string());
    if (seed.get().size() != crypto_sign_SEEDBYTES) {
        throw malformed();
    }
    SecretKey key;
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(public_key, key.secret_,
                             reinterpret_cast<const unsigned char*>(seed.get().data()));
    key.public_text_ = public_text_of(public_key);
    return key;
}

SecretKey::SecretKey(SecretKey&& other) noexcept : public_text_(std::move(other.public_text_)) {
    std::copy(std::begin(other.secret_), std::end(other.secret_), std::begin(secret_));
    sodium_memzero(other.secret_, sizeof other.secret_);
}

SecretKey::~SecretKey() {
    sodium_memzero(secret_, sizeof secret_);
}

std::string SecretKey::sign(std::string_view bytes) const {
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         secret_);
    return signature;
}

} // namespace brimvale::dist
