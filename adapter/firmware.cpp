#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tarnbus.hpp"

namespace tarnbus {

namespace {

// The image goes out in pieces of this many bytes.
constexpr uint32_t kFirmwarePiece = 512;

// Firmware images are a few hundred kilobytes; anything far larger is not an image.
constexpr long kMaxFirmwareSize = 64L << 20;

// Reads a regular file whole: an image that cannot be read completely must never reach the adapter.
bool ReadImage(const char* path, std::vector<uint8_t>& image) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        TB_ERR("firmware file open failed!\n\n");
        return false;
    }
    struct stat st {};
    bool whole = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFirmwareSize;
    if (whole) {
        image.resize(static_cast<size_t>(st.st_size));
        // One byte more than the size asks whether the file grew since fstat.
        uint8_t extra = 0;
        whole = fread(image.data(), 1, image.size(), file) == image.size() && fread(&extra, 1, 1, file) == 0 &&
                ferror(file) == 0;
    }
    fclose(file);
    if (!whole) TB_ERR("firmware file read failed: %s\n\n", path);
    return whole;
}

}  // namespace

// The firmware update: one command with the sub-command in the channel byte.
bool CanDev::FirmwareSendStart() { return Command(kCmdFirmware, kFirmwareStart, nullptr, 0, 0, kCmdTimeout) == 0; }

bool CanDev::FirmwareSendData(const uint8_t* bytes, uint32_t n) {
    if (n > kFirmwarePiece) return false;
    return Command(kCmdFirmware, kFirmwareData, bytes, n, 0, kCmdTimeout) == 0;
}

bool CanDev::FirmwareSendComplete() {
    return Command(kCmdFirmware, kFirmwareComplete, nullptr, 0, 0, kCmdTimeout) == 0;
}

bool CanDev::FirmwareUpdate(const char* path) {
    TB_INF("enter upgrade\n\n");
    TB_INF("firmware open %s\n\n", path);
    std::vector<uint8_t> image;
    if (!ReadImage(path, image)) return false;
    TB_INF("start send firmware\n\n");
    if (!FirmwareSendStart()) {
        TB_ERR("firmware start send failed!\n\n");
        return false;
    }
    for (size_t offset = 0; offset < image.size(); offset += kFirmwarePiece) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(kFirmwarePiece, image.size() - offset));
        if (!FirmwareSendData(image.data() + offset, n)) {
            TB_ERR("firmware send data failed!\n\n");
            return false;
        }
    }
    if (!FirmwareSendComplete()) {
        TB_ERR("firmware complete failed!\n\n");
        return false;
    }
    TB_INF("upgrade complete!\n\n");
    return true;
}

}  // namespace tarnbus
