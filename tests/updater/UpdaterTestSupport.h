#pragma once
// Shared by the updater tests: BIRD images made with birdtool's writer, an update server
// holding builds of one module, and snapshots of a folder's files to show what a command
// wrote (or did not write).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "BirdWriter.h"
#include "UpdateServerProcess.h"

namespace updtest {

constexpr uint32_t kSerial = 0x40F5849A;
const std::string kSerialText = "40F5849A";

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return v;
}

// An image with an identity, one loader block and one firmware block of codeSize bytes.
inline std::string BirdImage(const std::string& build, const std::string& version, uint32_t serial = kSerial,
                             const std::string& model = "Hub4", size_t codeSize = 64, uint8_t seed = 1) {
  std::vector<birdwriter::Block> blocks = {
      birdwriter::IdentityBlock(build, version, serial, model),
      birdwriter::CodeBlock(0, 0x20000000, Pattern(40, static_cast<uint8_t>(seed + 100))),
      birdwriter::CodeBlock(1, 0x00010000, Pattern(codeSize, seed)),
  };
  std::vector<uint8_t> content = birdwriter::EncodeBlocks(blocks);
  birdwriter::AppendChecksum(content);
  std::vector<uint8_t> image = birdwriter::Wrap(content);
  return std::string(image.begin(), image.end());
}

// The code of an image's one firmware block: what a module's flash, based at the block's
// address, holds after the image was installed. Empty when the image has no single
// firmware block.
inline std::string FirmwareCode(const std::string& image) {
  BirdFile bird;
  if (!bird.LoadFromMemory(reinterpret_cast<const unsigned char*>(image.data()), image.size())) return "";
  const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  if (blocks.size() != 1) return "";
  return std::string(reinterpret_cast<const char*>(blocks[0].data) + 4, blocks[0].length - 4);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every file below dir (relative path -> content); folders appear with an empty content
// and a trailing "/". The modules' history files (history.jsonl), which every attempt
// extends, are left out: tests of the history read them.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), dir).string();
    if (it->path().filename() == "history.jsonl") continue;
    if (it->is_directory())
      files[rel + "/"] = "";
    else
      files[rel] = ReadFile(it->path().string());
  }
  return files;
}

// The module's builds on the server: 1233 (2.12.2) and the latest, 1234 (2.12.3), and its
// feature token. The firmware field is short so that half an answer to the build query
// cuts the build number.
struct ServerBuilds {
  std::string build1233 = BirdImage("1233", "2.12.2", kSerial, "Hub4", 64, 3);
  std::string build1234 = BirdImage("1234", "2.12.3", kSerial, "Hub4", 64, 4);
  std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIn0.c2lnbmF0dXJl";

  void WriteTo(const UpdateServerProcess& srv) const {
    srv.write(kSerialText + "/current", "1234\nFW\n");
    srv.write(kSerialText + "/builds", "1233;2.12.2\n1234;2.12.3\n");
    srv.write(kSerialText + "/1233.bird", build1233);
    srv.write(kSerialText + "/1234.bird", build1234);
    srv.write(kSerialText + "/jwt", token + "\n");
  }
};

}  // namespace updtest
