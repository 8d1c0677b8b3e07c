// A planted fault for showing that the soak's checks work: preloaded into QBXFlt
// (LD_PRELOAD), it stores one header-region write in QBX_SOAK_PLANT_EVERY to a ".mdf" file
// plain, deciphering the bytes the filter enciphered with the data key of the file named by
// QBX_SOAK_PLANT_KEY_FILE (hex, as GetQBXKey prints it). A filter that skipped enciphering one
// write in that many would store the same. Never part of an installation.

#include <openssl/des.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr off_t HeaderBytes = 8192;

using PwriteFunction = ssize_t (*)(int, const void*, size_t, off_t);

struct Plant {
    PwriteFunction next = reinterpret_cast<PwriteFunction>(::dlsym(RTLD_NEXT, "pwrite"));
    long every = 0;
    DES_key_schedule schedule{};
    std::atomic<long> headerWrites{0};

    Plant() {
        const char* every_text = std::getenv("QBX_SOAK_PLANT_EVERY");
        const char* key_file = std::getenv("QBX_SOAK_PLANT_KEY_FILE");
        if (every_text == nullptr || key_file == nullptr) return;
        std::FILE* file = std::fopen(key_file, "r");
        if (file == nullptr) return;
        DES_cblock key{};
        for (unsigned char& byte : key) {
            unsigned int value = 0;
            if (std::fscanf(file, "%2x", &value) != 1) break;
            byte = static_cast<unsigned char>(value);
        }
        std::fclose(file);
        DES_set_key_unchecked(&key, &schedule);
        every = std::atol(every_text);
    }

    static bool IsDatabaseFile(int fd) {
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
        return length > 4 && std::memcmp(path + length - 4, ".mdf", 4) == 0;
    }

    // The covered blocks of the header region deciphered: what an unenciphered write stores.
    std::vector<unsigned char> Plain(const void* data, size_t length, off_t offset) {
        std::vector<unsigned char> bytes(static_cast<const unsigned char*>(data),
                                         static_cast<const unsigned char*>(data) + length);
        for (size_t at = 0; at + 8 <= length && offset + static_cast<off_t>(at) < HeaderBytes; at += 8) {
            DES_cblock block;
            std::memcpy(block, bytes.data() + at, 8);
            DES_ecb_encrypt(&block, reinterpret_cast<DES_cblock*>(bytes.data() + at), &schedule, DES_DECRYPT);
        }
        return bytes;
    }
};

Plant& ThePlant() {
    static Plant plant;
    return plant;
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) {
    Plant& plant = ThePlant();
    if (plant.every > 0 && offset < HeaderBytes && offset % 8 == 0 && Plant::IsDatabaseFile(fd) &&
        ++plant.headerWrites % plant.every == 0) {
        const std::vector<unsigned char> plain = plant.Plain(data, length, offset);
        return plant.next(fd, plain.data(), length, offset);
    }
    return plant.next(fd, data, length, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t length, off_t offset) {
    return pwrite(fd, data, length, offset);
}
