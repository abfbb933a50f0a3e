// tulvo-release: the signing key of updates, and the signed feed of an update archive.
//
//   tulvo-release key KEYFILE
//       Makes a signing key: writes its secret half to KEYFILE (a new file, mode 0600) and prints
//       its public key (base64), the key a build trusts (TULVO_UPDATE_PUBLIC_KEY).
//   tulvo-release public-key KEYFILE
//       Prints the public key of the signing key in KEYFILE.
//   tulvo-release feed KEYFILE ARCHIVE VERSION BUILD URL [FEED]
//       Checks that ARCHIVE is an update archive (a ustar file of folders and regular files, laid
//       out as the install prefix), signs the manifest of VERSION, BUILD and the archive's size
//       and SHA-256, and writes the feed that offers the archive at URL to FEED (standard output
//       when none is named).
//
// Exits with 0, with 1 and a line on standard error when it cannot do what it is asked, and with
// 2 on a wrong command line.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tulvo/appcore/updater/UpdatePackage.hpp"
#include "TulvoKit/encoding/Base64.hpp"

namespace {

using namespace tulvo::appcore::updater;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The key file holds the 32-byte seed of the Ed25519 key pair in base64 and a line feed.
struct SigningKey {
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secretKey{};
    ~SigningKey() {
        sodium_memzero(seed.data(), seed.size());
        sodium_memzero(secretKey.data(), secretKey.size());
    }
    void derive() { crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data()); }
};

std::string systemText() {
    return std::strerror(errno);
}

void makeKey(const std::string& path) {
    SigningKey key;
    randombytes_buf(key.seed.data(), key.seed.size());
    key.derive();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw Failure(path + ": " + systemText());
    std::string text = tulvo::base64Encode(key.seed) + "\n";
    const bool written = ::fchmod(fd, 0600) == 0 &&
                         ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fsync(fd) == 0;
    sodium_memzero(text.data(), text.size());
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        throw Failure(path + ": cannot be written");
    }
    std::cout << tulvo::base64Encode(key.publicKey) << "\n";
}

SigningKey readKey(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw Failure(path + ": " + systemText());
    struct stat status {};
    std::string text(256, '\0');
    ssize_t length = -1;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 077) == 0)
        length = ::read(fd, text.data(), text.size());
    ::close(fd);
    if ((status.st_mode & 077) != 0)
        throw Failure(path + ": the signing key is open to other users; make it 0600");
    if (length < 0) throw Failure(path + ": not a signing key file");
    text.resize(static_cast<std::size_t>(length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto seed = tulvo::base64Decode(text, tulvo::LeftoverBits::ignored);
    sodium_memzero(text.data(), text.size());
    SigningKey key;
    if (!seed || seed->size() != key.seed.size()) throw Failure(path + ": not a signing key file");
    std::copy(seed->begin(), seed->end(), key.seed.begin());
    key.derive();
    return key;
}

std::vector<std::uint8_t> readArchiveFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure(path + ": " + systemText());
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Failure(path + ": cannot be read");
    return bytes;
}

std::string signedFeed(const SigningKey& key, const std::vector<std::uint8_t>& archive,
                       const std::string& version, const std::string& build, const std::string& url) {
    UpdateItem item;
    item.version = version;
    const auto [end, problem] = std::from_chars(build.data(), build.data() + build.size(), item.build);
    if (build.empty() || problem != std::errc() || end != build.data() + build.size())
        throw Failure("the build is not a whole number: " + build);
    item.archiveURL = url;
    item.size = archive.size();
    item.sha256 = sha256Of(archive);
    readArchive(archive);
    const std::string manifest = updateManifest(item);
    crypto_sign_detached(item.signature.data(), nullptr,
                         reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size(),
                         key.secretKey.data());
    const std::string feed = feedText(item);
    // What the updater would refuse (a version it does not read, build 0, an address that is not
    // https or file, an archive too large) is refused here, in its words.
    const UpdateItem read = parseFeed(feed);
    if (!(read == item) || !manifestSigned(read, key.publicKey))
        throw Failure("the feed does not read back as made");
    return feed;
}

int usage() {
    std::cerr << "usage: tulvo-release key KEYFILE\n"
                 "       tulvo-release public-key KEYFILE\n"
                 "       tulvo-release feed KEYFILE ARCHIVE VERSION BUILD URL [FEED]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (sodium_init() < 0) {
        std::cerr << "tulvo-release: libsodium does not start\n";
        return 1;
    }
    try {
        if (arguments.size() == 2 && arguments[0] == "key") {
            makeKey(arguments[1]);
        } else if (arguments.size() == 2 && arguments[0] == "public-key") {
            std::cout << tulvo::base64Encode(readKey(arguments[1]).publicKey) << "\n";
        } else if ((arguments.size() == 6 || arguments.size() == 7) && arguments[0] == "feed") {
            const SigningKey key = readKey(arguments[1]);
            const std::string feed =
                signedFeed(key, readArchiveFile(arguments[2]), arguments[3], arguments[4], arguments[5]);
            if (arguments.size() == 6) {
                std::cout << feed << "\n";
            } else {
                std::ofstream out(arguments[6], std::ios::binary | std::ios::trunc);
                out << feed << "\n";
                if (!out.flush()) throw Failure(arguments[6] + ": cannot be written");
            }
        } else {
            return usage();
        }
    } catch (const Failure& failure) {
        std::cerr << "tulvo-release: " << failure.what() << "\n";
        return 1;
    } catch (const PackageError& error) {
        std::cerr << "tulvo-release: " << error.what() << "\n";
        return 1;
    }
    return std::cout.flush() ? 0 : 1;
}
