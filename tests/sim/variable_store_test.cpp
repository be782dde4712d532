/*
 * Tests VariableStore, which holds firmware variables in memory and mirrors the non-volatile ones
 * to a directory laid out like efivarfs: one file per variable, named "<name>-<guid>", holding
 * four little-endian attribute bytes and then the data. Most tests write files or variables, save
 * or load, then check the result from the other side with a fresh store or the standard library.
 * The VariableDirectory fixture gives each test its own empty directory and removes it afterwards.
 * Loading refuses a whole directory with a std::runtime_error that names the offending entry.
 * Saving returns the variables it could not write and still writes the rest.
 */
#include "sim/vars/variable_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/setup_record.h"
#include "sim/scenario.h"

namespace sim {
namespace {

TEST(VariableStoreTest, RoundTripThroughAnEfivarfsDirectory) {
  // This path is the same for every run, so it is cleared first; otherwise files left by an
  // earlier run would be loaded as well.
  auto dir = std::filesystem::temp_directory_path() / "board-vars-test";
  std::filesystem::remove_all(dir);
  VariableStore store;
  store.Set(SETUP_VARIABLE_NAME, gSetupVariableGuid, 7, {1, 2, 3});
  // Attributes 6 lack the non-volatile bit that 7 carries, so this variable must leave no file
  // behind, as checked below.
  store.Set(u"Volatile", gSetupVariableGuid, 6, {9});
  store.SaveDirectory(dir.string());

  // The GUID is written in lower case after a dash; the contents are attributes 7 as the bytes 7,
  // 0, 0, 0, followed by the data {1, 2, 3}.
  std::ifstream in(dir / "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, (std::vector<char>{7, 0, 0, 0, 1, 2, 3}));
  EXPECT_FALSE(std::filesystem::exists(dir / "Volatile-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9"));

  VariableStore loaded;
  loaded.LoadDirectory(dir.string());
  auto setup = loaded.Get(SETUP_VARIABLE_NAME, gSetupVariableGuid);
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->attributes, 7u);
  EXPECT_EQ(setup->data, (std::vector<uint8_t>{1, 2, 3}));
  // Only one variable comes back, because the volatile one never reached the directory.
  EXPECT_EQ(loaded.size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST(VariableStoreTest, SetupFromScenario) {
  Scenario scenario = DefaultScenario();
  // A 200-byte Setup variable filled with 0xFF, with byte 5 overridden; byte 6 keeps the fill.
  scenario.setup.size = 200;
  scenario.setup.fill = 0xFF;
  scenario.setup.bytes[5] = 1;
  VariableStore store;
  SeedSetupVariable(store, scenario);
  auto setup = store.Get(SETUP_VARIABLE_NAME, gSetupVariableGuid);
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->data.size(), 200u);
  EXPECT_EQ(setup->data[5], 1);
  EXPECT_EQ(setup->data[6], 0xFF);

  // An override at offset 250 lies past the 200-byte size, so seeding is refused instead of
  // growing the variable.
  scenario.setup.bytes[250] = 1;
  EXPECT_THROW(SeedSetupVariable(store, scenario), std::invalid_argument);
  scenario.setup.bytes.clear();
  // The overrides are cleared so that only the size check can fail, at one byte over the
  // per-variable limit.
  scenario.setup.size = VariableStore::kMaxVariableSize + 1;
  EXPECT_THROW(SeedSetupVariable(store, scenario), std::invalid_argument);

  // The store ends without a Setup variable, even though the first call in this test seeded one.
  scenario.setup.present = false;
  SeedSetupVariable(store, scenario);
  EXPECT_FALSE(store.Get(SETUP_VARIABLE_NAME, gSetupVariableGuid).has_value());
}

TEST(VariableStoreTest, GuidTextRoundTrip) {
  // Upper-case text parses to the same GUID that the files carry in lower case; a non-hex last
  // digit makes the parse fail.
  auto guid = VariableStore::ParseGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
  ASSERT_TRUE(guid.has_value());
  EXPECT_TRUE(CompareGuid(&*guid, &gSetupVariableGuid));
  EXPECT_FALSE(VariableStore::ParseGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DAZ").has_value());
}

class VariableDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the directory unique, so concurrent runs or tests
    // never share files.
    dir_ = std::filesystem::temp_directory_path() /
           ("board-vars-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes raw bytes with no checks, so tests can build the malformed files the store must refuse.
  void Write(const std::string& file, std::vector<uint8_t> bytes) {
    std::ofstream out(dir_ / file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Sorted, so comparisons do not depend on the order in which the directory is listed.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path dir_;
};

// The text form of gSetupVariableGuid, in the lower case the store writes.
constexpr const char* kGuid = "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";

// Names efivarfs shows in UTF-8 come back under the same file name, whatever they hold.
TEST_F(VariableDirectory, EveryShowableNameRoundTrips) {
  // Names with non-ASCII characters and a tab, each written with attributes 7 and one data byte.
  const std::string names[] = {"Caf\xC3\xA9", "Tab\x09Name", "\xE2\x82\xAC" "Euro", "Setup"};
  for (const auto& name : names) Write(name + "-" + kGuid, {7, 0, 0, 0, 0x5A});
  VariableStore store;
  store.LoadDirectory(dir_.string());
  EXPECT_EQ(store.size(), 4u);
  EXPECT_TRUE(store.Get(u"Caf\u00E9", gSetupVariableGuid).has_value());
  EXPECT_TRUE(store.Get(u"\u20ACEuro", gSetupVariableGuid).has_value());
  // Only this variable changes; the save must still leave exactly the four original file names,
  // none renamed or added.
  store.Set(u"Caf\u00E9", gSetupVariableGuid, 7, {0x11});
  EXPECT_TRUE(store.SaveDirectory(dir_.string()).empty());
  std::vector<std::string> expected;
  for (const auto& name : names) expected.push_back(name + "-" + kGuid);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files(), expected);
  VariableStore again;
  again.LoadDirectory(dir_.string());
  EXPECT_EQ(again.Get(u"Caf\u00E9", gSetupVariableGuid)->data, std::vector<uint8_t>{0x11});
}

// A file whose GUID is in upper case is saved back to itself, so later edits to it are read.
TEST_F(VariableDirectory, UpperCaseGuidFileIsKeptAndEditsAreRead) {
  // Unlike kGuid, this GUID is in upper case; the save must reuse this file and add no lower-case
  // twin.
  const std::string file = std::string("Setup-") + "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9";
  Write(file, {7, 0, 0, 0, 1});
  VariableStore store;
  store.LoadDirectory(dir_.string());
  store.Set(SETUP_VARIABLE_NAME, gSetupVariableGuid, 7, {2});
  store.SaveDirectory(dir_.string());
  EXPECT_EQ(Files(), std::vector<std::string>{file});
  // Editing the file after the save and loading again shows that the file the store wrote is the
  // one a load reads.
  Write(file, {7, 0, 0, 0, 3});
  VariableStore edited;
  edited.LoadDirectory(dir_.string());
  EXPECT_EQ(edited.Get(SETUP_VARIABLE_NAME, gSetupVariableGuid)->data, std::vector<uint8_t>{3});
}

TEST_F(VariableDirectory, FilesTheStoreCannotTakeBackAreRefusedByName) {
  // Each case names the file the error must mention (a prefix is enough) and a phrase the message
  // must contain. The third case holds one variable twice, once with each GUID case. "Odd" stores
  // attributes 0x107, and "Big" has one data byte more than kMaxVariableSize.
  struct Case {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    std::string named;    // the file the message names
    std::string message;  // and what it says
  } cases[] = {
      {{{std::string("Bad\xC3-") + kGuid, {7, 0, 0, 0, 1}}}, "Bad", "not UTF-8"},
      {{{std::string("Emoji\xF0\x9F\x98\x80-") + kGuid, {7, 0, 0, 0, 1}}}, "Emoji", "not UTF-8"},
      {{{std::string("Setup-") + kGuid, {7, 0, 0, 0, 1}},
        {"Setup-EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", {7, 0, 0, 0, 2}}},
       "Setup-",
       "the same variable as"},
      {{{std::string("Zero-") + kGuid, {0, 0, 0, 0, 1}}}, "Zero-", "attributes 0x00000000 (none)"},
      {{{std::string("Odd-") + kGuid, {7, 1, 0, 0, 1}}}, "Odd-", "hold undefined bits"},
      {{{std::string("Setup-") + kGuid, {7, 0, 0, 0}}}, "Setup-", "no data after the attributes"},
      {{{std::string("Short-") + kGuid, {7, 0}}}, "Short-", "shorter than the 4 attribute bytes"},
      {{{std::string("Big-") + kGuid, std::vector<uint8_t>(4 + VariableStore::kMaxVariableSize + 1, 7)}},
       "Big-",
       "more than the store's maximum"},
  };
  for (const auto& c : cases) {
    // Reset for every case, so a file from an earlier case cannot be the one that fails.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (const auto& [file, bytes] : c.files) Write(file, bytes);
    VariableStore store;
    try {
      store.LoadDirectory(dir_.string());
      ADD_FAILURE() << "loaded: " << c.message;
    } catch (const std::runtime_error& error) {
      std::string what = error.what();
      EXPECT_NE(what.find(dir_.string() + "/" + c.named), std::string::npos) << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
  }
}

// A directory holds no more than the store: the files that fill it to the last byte load, one
// byte more is refused with the directory named.
TEST_F(VariableDirectory, MoreThanTheStoreHoldsIsRefused) {
  // The second size is what the capacity leaves after the first variable's footprint and the
  // footprint of an empty variable. With extra 0, the two files fill the store exactly, as
  // Used(true) confirms.
  const size_t first = VariableStore::kMaxVariableSize;
  const size_t second = VariableStore::kCapacity - VariableStore::Footprint(4, first) -
                        VariableStore::Footprint(4, 0);
  auto file = [](size_t size) {
    std::vector<uint8_t> bytes(4 + size, 0x5A);
    bytes[0] = 7, bytes[1] = bytes[2] = bytes[3] = 0;  // non-volatile, boot and run-time access
    return bytes;
  };
  // Both files are rewritten on each pass; with extra 1, the second holds one data byte too many.
  for (size_t extra : {0, 1}) {
    Write(std::string("Big1-") + kGuid, file(first));
    Write(std::string("Big2-") + kGuid, file(second + extra));
    VariableStore store;
    if (extra == 0) {
      store.LoadDirectory(dir_.string());
      EXPECT_EQ(store.Used(true), VariableStore::kCapacity);
      continue;
    }
    try {
      store.LoadDirectory(dir_.string());
      ADD_FAILURE() << "loaded more than the store holds";
    } catch (const std::runtime_error& error) {
      const std::string what = error.what();
      // rfind at position 0 checks that the message starts with the directory and the total; for a
      // single extra byte that total is kCapacity + 4.
      EXPECT_EQ(what.rfind(dir_.string() + ": its non-volatile variables take " +
                               std::to_string(VariableStore::kCapacity + 4) + " bytes",
                           0),
                0u)
          << what;
    }
  }
}

// A variable the firmware deleted loses its file; one no file name can carry is reported, and the
// others are saved all the same.
TEST_F(VariableDirectory, DeletionsPersistAndUnstorableNamesAreReported) {
  Write(std::string("Gone-") + kGuid, {7, 0, 0, 0, 1});
  VariableStore store;
  store.LoadDirectory(dir_.string());
  // Erasing a variable loaded from a file must remove that file at the next save.
  store.Erase(u"Gone", gSetupVariableGuid);
  // A slash cannot appear in a file name, so this variable is reported in the returned list, while
  // Kept is still written.
  store.Set(u"a/b", gSetupVariableGuid, 7, {1});
  store.Set(u"Kept", gSetupVariableGuid, 7, {1});
  std::vector<std::string> not_saved = store.SaveDirectory(dir_.string());
  ASSERT_EQ(not_saved.size(), 1u);
  EXPECT_NE(not_saved[0].find("'/'"), std::string::npos) << not_saved[0];
  EXPECT_EQ(Files(), std::vector<std::string>{std::string("Kept-") + kGuid});
}

// A loaded file is rewritten only when its variable changed, and removed only when it was deleted:
// a volatile one (as efivarfs shows a volatile variable) stays as it is, not even replaced.
TEST_F(VariableDirectory, LoadedFilesChangeOnlyWithTheirVariable) {
  const std::string setup = std::string("Setup-") + kGuid, other = std::string("Other-") + kGuid;
  const std::string kept = std::string("Kept-") + kGuid;
  // Attributes 6 make Setup and Other volatile, as efivarfs can show them; Kept is non-volatile.
  Write(setup, {6, 0, 0, 0, 1, 2});
  Write(other, {6, 0, 0, 0, 3});
  Write(kept, {7, 0, 0, 0, 4});
  // An unchanged inode shows the file stayed in place rather than being replaced by a new file
  // with the same bytes; 0 marks a missing file.
  auto inode = [&](const std::string& file) {
    struct stat info {};
    return stat((dir_ / file).c_str(), &info) == 0 ? info.st_ino : 0;
  };
  const auto setup_inode = inode(setup), kept_inode = inode(kept);
  VariableStore store;
  store.LoadDirectory(dir_.string());
  EXPECT_EQ(store.Get(SETUP_VARIABLE_NAME, gSetupVariableGuid)->attributes, 6u);
  // Nothing changed since loading, so the save reports nothing and replaces no file, volatile or
  // not.
  EXPECT_TRUE(store.SaveDirectory(dir_.string()).empty());
  EXPECT_EQ(Files(), (std::vector<std::string>{kept, other, setup}));
  EXPECT_EQ(inode(setup), setup_inode);  // untouched, not rewritten with the same bytes
  EXPECT_EQ(inode(kept), kept_inode);

  // Changing Other rewrites its file even though it stays volatile, and erasing Setup removes its
  // file; the reload confirms the new data and attributes 6.
  store.Set(u"Other", gSetupVariableGuid, 6, {5});
  store.Erase(SETUP_VARIABLE_NAME, gSetupVariableGuid);
  store.SaveDirectory(dir_.string());
  EXPECT_EQ(Files(), (std::vector<std::string>{kept, other}));
  VariableStore again;
  again.LoadDirectory(dir_.string());
  EXPECT_EQ(again.Get(u"Other", gSetupVariableGuid)->data, std::vector<uint8_t>{5});
  EXPECT_EQ(again.Get(u"Other", gSetupVariableGuid)->attributes, 6u);

  // A non-volatile file whose variable became volatile leaves the store, as a reset would lose it.
  again.Erase(u"Kept", gSetupVariableGuid);
  // Recreated as volatile, Kept loses its file instead of being rewritten.
  again.Set(u"Kept", gSetupVariableGuid, 6, {4});
  again.SaveDirectory(dir_.string());
  EXPECT_EQ(Files(), std::vector<std::string>{other});
}

// The file of the longest name NAME_MAX allows is written (its temporary has a name of its own
// length) and read back; one character more makes no file name.
TEST_F(VariableDirectory, LongestNameIsSavedAndLoaded) {
  // Subtracting 37 leaves room for the dash and the 36-character GUID, so the file name is exactly
  // NAME_MAX bytes: with 255, that is 218 letters.
  const std::u16string longest(NAME_MAX - 37, u'L');
  VariableStore store;
  store.Set(longest, gSetupVariableGuid, 7, {1});
  EXPECT_TRUE(store.SaveDirectory(dir_.string()).empty());
  EXPECT_EQ(Files(), std::vector<std::string>{std::string(NAME_MAX - 37, 'L') + "-" + kGuid});
  VariableStore loaded;
  loaded.LoadDirectory(dir_.string());
  EXPECT_EQ(loaded.Get(longest, gSetupVariableGuid)->data, std::vector<uint8_t>{1});

  // One more letter makes a 256-byte file name; that variable is reported, and only the earlier
  // file remains.
  store.Set(longest + u'L', gSetupVariableGuid, 7, {2});
  std::vector<std::string> not_saved = store.SaveDirectory(dir_.string());
  ASSERT_EQ(not_saved.size(), 1u);
  EXPECT_NE(not_saved[0].find("longer than 255 bytes"), std::string::npos) << not_saved[0];
  EXPECT_EQ(Files().size(), 1u);
}

// Only regular files belong to the store: a link (to a variable file elsewhere, or nowhere), a
// FIFO or a directory is refused by name, whatever its name.
TEST_F(VariableDirectory, LinksAndOtherKindsAreRefusedByName) {
  // A valid variable file beside the directory, for the first link to point at; it is removed at
  // the end.
  const auto outside = dir_.string() + "-outside";
  std::ofstream(outside, std::ios::binary).write("\x07\0\0\0\x01", 5);
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string message;
  } cases[] = {
      {std::string("Setup-") + kGuid,
       [&](const std::filesystem::path& p) { std::filesystem::create_symlink(outside, p); },
       "a symbolic link"},
      {"dangling", [](const std::filesystem::path& p) { std::filesystem::create_symlink("none", p); },
       "a symbolic link"},
      {std::string("Fifo-") + kGuid, [](const std::filesystem::path& p) { mkfifo(p.c_str(), 0600); },
       "not a regular file"},
      {"subdirectory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       "not a regular file"},
  };
  // Each case puts one valid file next to the odd entry, so the error can only come from that
  // entry, and its message must match exactly.
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Write(std::string("Kept-") + kGuid, {7, 0, 0, 0, 1});
    c.make(dir_ / c.name);
    VariableStore store;
    try {
      store.LoadDirectory(dir_.string());
      ADD_FAILURE() << "loaded with " << c.name;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()),
                (dir_ / c.name).string() + ": " + c.message +
                    "; the store holds regular files only");
    }
  }
  std::filesystem::remove(outside);
}

TEST_F(VariableDirectory, OneRunHoldsTheDirectory) {
  auto sub = (dir_ / "store").string();
  {
    // While first is alive, a second lock on the same path must throw.
    VariableDirectoryLock first(sub);
    try {
      VariableDirectoryLock second(sub);
      ADD_FAILURE() << "a second lock was granted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), sub + ": variable store in use by another run");
    }
  }
  // This succeeds because first's destructor, at the end of the block above, released the lock.
  VariableDirectoryLock again(sub);  // released with the first
}

TEST(VariableNames, Utf8AndUcs2) {
  EXPECT_EQ(Ucs2ToUtf8(u"Caf\u00E9\u20AC"), std::string("Caf\xC3\xA9\xE2\x82\xAC"));
  // A lone surrogate unit has no UTF-8 form, so the conversion gives no value.
  EXPECT_FALSE(Ucs2ToUtf8(std::u16string(1, char16_t{0xD800})).has_value());
  EXPECT_EQ(Utf8ToUcs2("Caf\xC3\xA9"), std::u16string(u"Caf\u00E9"));
  // Each of these byte sequences must give no value rather than a converted name.
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF0\x9F\x98\x80", "\x80"}) {
    EXPECT_FALSE(Utf8ToUcs2(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace sim
