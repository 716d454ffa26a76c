/*
 * Tests UpdaterStore, which keeps a base folder with one sub-folder per device, and
 * UpdaterStoreItem, the handle that names one folder or file in it. A device folder is named by
 * the serial number as eight upper-case hex digits and holds a .settings KeyValueStore plus build
 * files. Devices are found by a folder name that contains those digits. Writes through an item
 * replace files whole and first clear hidden leftovers of killed writes. Errors on the base path
 * come out as std::runtime_error, and failed lookups or writes come out as return codes and log
 * lines.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <stdexcept>

#include "FirmwareTestSupport.h"
#include "UpdaterStore.h"

using fwtest::LogCapture;
using fwtest::TempDir;

namespace {
// True only for a path that exists and is a directory.
bool isDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

// Missing parents (a/b) are created too. A second store on the same path only logs that it exists.
// A plain file, or a path under one, throws.
TEST(UpdaterStore, BaseDirectory) {
  TempDir dir;
  std::string base = dir / "a/b/updater";
  {
    LogCapture log;
    UpdaterStore store(base.c_str());
    EXPECT_TRUE(isDir(base));
    EXPECT_STREQ(store.BasePath(), base.c_str());
    EXPECT_NE(log.text().find("UpdaterStore: Created directory [" + base + "]."), std::string::npos);
  }
  {
    LogCapture log;
    UpdaterStore again(base.c_str());
    EXPECT_NE(log.text().find("UpdaterStore: [" + base + "] already exists."), std::string::npos);
  }
  std::string file = dir / "plain";
  fwtest::WriteText(file, "x");
  try {
    UpdaterStore bad(file.c_str());
    FAIL() << "a plain file was taken as the base";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "UpdaterStore: " + file + " exists and is a file");
  }
  std::string below = file + "/sub";
  try {
    UpdaterStore bad(below.c_str());
    FAIL() << "a folder below a plain file was made";
  } catch (const std::runtime_error& e) {
    // rfind at position 0 checks only the prefix, since the error text that follows may vary.
    EXPECT_EQ(std::string(e.what()).rfind("UpdaterStore: Could not create directory " + below + " error ", 0), 0u)
        << e.what();
  }
}

// 0xAB becomes the folder "000000AB". Its .settings starts with exactly the two time stamps, and
// the item's directory is the base, not the device folder.
TEST(UpdaterStore, DevicesAreFoundByContainment) {
  TempDir dir;
  UpdaterStore store(dir.path.c_str());
  UpdaterStoreItem added = store.AddDevice(0xABu);
  EXPECT_TRUE(isDir(dir / "000000AB"));
  EXPECT_EQ(added.directory, dir.path);
  EXPECT_EQ(added.name, "000000AB");
  EXPECT_EQ(added.kind, STORE_ITEM_DIRECTORY);
  EXPECT_TRUE(added.IsValid());
  KeyValueStore onDisk((dir / "000000AB/.settings").c_str());
  ASSERT_EQ(onDisk.entries.size(), 2u);
  EXPECT_EQ(onDisk.entries.count("CREATED_TIME"), 1u);
  EXPECT_EQ(onDisk.entries.count("UPDATED_TIME"), 1u);

  UpdaterStoreItem found;
  EXPECT_TRUE(store.FindDevice(0xABu, &found));
  EXPECT_EQ(found.name, "000000AB");
  EXPECT_EQ(found.directory, dir.path);
  EXPECT_EQ(found.attributes.entries, onDisk.entries);
  // A null output pointer is allowed when only existence is wanted.
  EXPECT_TRUE(store.FindDevice(0xABu, nullptr));

  TempDir other;
  // "x000000CDy" matches 0xCD: the name only has to contain the eight digits.
  ASSERT_EQ(mkdir((other / "x000000CDy").c_str(), 0755), 0);
  UpdaterStore store2(other.path.c_str());
  UpdaterStoreItem partial;
  EXPECT_TRUE(store2.FindDevice(0xCDu, &partial));
  EXPECT_EQ(partial.name, "x000000CDy");

  UpdaterStoreItem untouched;
  untouched.name = "keep";
  LogCapture log;
  EXPECT_FALSE(store2.FindDevice(0xEFu, &untouched));
  // A failed lookup leaves the output item as it was.
  EXPECT_EQ(untouched.name, "keep");
  EXPECT_EQ(untouched.kind, STORE_ITEM_NONE);
  EXPECT_NE(log.text().find("UpdaterStore: FindDevice Not Found 000000EF."), std::string::npos);
  EXPECT_FALSE(UpdaterStoreItem().IsValid());
}

TEST(UpdaterStore, LocalBuildsAndFiles) {
  TempDir dir;
  UpdaterStore store(dir.path.c_str());
  std::vector<UpdaterStoreItem> items;
  // An unknown device is not an error here; the list just comes back empty.
  EXPECT_TRUE(store.FindLocalBuilds(0x12u, items));
  EXPECT_TRUE(items.empty());

  UpdaterStoreItem device = store.AddDevice(0x12u);
  auto image = fwtest::Image({birdwriter::IdentityBlock("120", "1.2.0", 0x12, "M")});
  ASSERT_EQ(device.WriteFile("120.bird", image.data(), image.size()), aErrNone);
  ASSERT_EQ(device.WriteFile("121.bird", image.data(), image.size()), aErrNone);
  fwtest::WriteText(dir / "00000012/.hidden", "x");

  // Only the two visible files are listed; .hidden and .settings are left out. The order is not
  // fixed, hence the sort.
  EXPECT_TRUE(store.FindLocalBuilds(0x12u, items));
  std::vector<std::string> names;
  for (const auto& item : items) {
    names.push_back(item.name);
    EXPECT_EQ(item.kind, STORE_ITEM_FILE);
    EXPECT_EQ(item.directory, dir / "00000012");
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"120.bird", "121.bird"}));

  BirdFile loaded = device.ReadBirdFile("120.bird");
  EXPECT_EQ(loaded.GetBuild(), 120u);
  // The name without ".bird" finds 121.bird; 122 has no file.
  EXPECT_TRUE(device.FileExists("121"));
  EXPECT_FALSE(device.FileExists("122"));

  // Writing replaces the whole file.
  const unsigned char shorter[] = {1, 2, 3};
  // Three bytes over a longer file leave only those three bytes.
  ASSERT_EQ(device.WriteFile("121.bird", shorter, sizeof shorter), aErrNone);
  EXPECT_EQ(fwtest::ReadText(dir / "00000012/121.bird"), std::string("\x01\x02\x03", 3));

  // Null data fails with aErrNotFound and creates no file, as does writing into a folder that is
  // not there.
  EXPECT_EQ(device.WriteFile("null.bird", nullptr, 4), aErrNotFound);
  EXPECT_FALSE(device.FileExists("null.bird"));
  UpdaterStoreItem gone(dir.path.c_str(), "not-there", STORE_ITEM_DIRECTORY);
  EXPECT_EQ(gone.WriteFile("1.bird", shorter, sizeof shorter), aErrNotFound);

  std::string bad = dir / "00000012/bad.bird";
  // Upper-case "BIRD" fails the signature check with this exact message. Lower-case "bird" passes
  // it, and the body then fails to decompress.
  fwtest::WriteText(bad, "BIRD\x01\x01 not a bird file");
  try {
    device.ReadBirdFile("bad.bird");
    FAIL() << "a file without the signature was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid bird " + bad);
  }
  fwtest::WriteText(bad, "bird\x01\x01 not a zlib stream");
  EXPECT_THROW(device.ReadBirdFile("bad.bird"), std::runtime_error);
}

// Killed writes leave hidden temporary files; the first write into a folder removes those
// of earlier runs (by name pattern, written before this process started, writer gone) and
// nothing else. A replaced file keeps its permissions.
TEST(UpdaterStore, WritesRemoveLeftoversAndKeepPermissions) {
  TempDir dir;
  const std::string folder = dir / "51A10001";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  fwtest::WriteText(folder + "/.settings", "CREATED_TIME=then\n");
  ASSERT_EQ(chmod((folder + "/.settings").c_str(), 0600), 0);

  // The child exits at once and is reaped, so its process id names a writer that is gone.
  pid_t gone = fork();  // a process id that no longer runs
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone), self = std::to_string(getpid()),
                    alive = std::to_string(getppid());
  // An hour back lies before this process started, which the removal rule requires.
  const time_t hourAgo = time(nullptr) - 3600;
  struct Entry {
    std::string name;
    time_t mtime;  // 0: now
    bool removed;
  } entries[] = {
      {".120.bird.tmp" + dead + ".3", hourAgo, true},
      {".settings.tmp" + dead + ".0", hourAgo, true},
      {".120.bird.tmp" + self + ".9", hourAgo, true},     // same id, an earlier process
      {".120.bird.tmp" + dead + ".4", 0, false},          // written after this process started
      {".120.bird.tmp" + alive + ".1", hourAgo, false},   // its writer still runs
      {".notes.tmp", hourAgo, false},
      {"120.bird.tmp" + dead + ".2", hourAgo, false},
      {".tmp" + dead + ".2", hourAgo, false},
      {"120.bird", hourAgo, false},
  };
  for (const Entry& e : entries) {
    fwtest::WriteText(folder + "/" + e.name, "x");
    if (e.mtime) {
      // Sets both access and modification time.
      timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (folder + "/" + e.name).c_str(), times, 0), 0);
    }
  }

  UpdaterStore store(dir.path.c_str());
  // The first write into this folder triggers the clean-up checked below.
  UpdaterStoreItem item = store.AddDevice(0x51A10001u);
  const unsigned char bytes[] = {1, 2, 3};
  ASSERT_EQ(item.WriteFile("121.bird", bytes, sizeof bytes), aErrNone);
  for (const Entry& e : entries) {
    struct stat st;
    EXPECT_EQ(stat((folder + "/" + e.name).c_str(), &st) != 0, e.removed) << e.name;
  }
  item.attributes.Add("LAST_BUILD", 121);
  // Save() without a name goes to the folder's .settings and must keep its 0600 mode.
  item.attributes.Save();
  struct stat st;
  ASSERT_EQ(stat((folder + "/.settings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(fwtest::ReadText(folder + "/.settings").find("LAST_BUILD=121\n"), std::string::npos);
}
