// Resource archives in memory: the name index and its hash, lookups and their bounds, and merging.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/pool.h"
#include "ui/resources/dictionary.h"
#include "ui/resources/resource_archive.h"
#include "unit/ui/archive_writer.h"
#include "unit/ui/resources/super_fast_hash_vectors.h"
#include "unit/ui/ui_machine.h"

namespace {

class ResourceArchive : public UiMachine {
 protected:
  bool WithDisplay() override { return false; }
  void TearDown() override {
    ArchiveRelease(archive_);
    UiMachine::TearDown();
  }
  Archive *Make(const std::vector<ArchiveFixtureEntry> &entries, uint16_t word = 1,
                std::optional<uint16_t> count = std::nullopt) {
    bytes_ = BuildArchive(entries, word, count);
    ArchiveRelease(archive_);
    archive_ = nullptr;
    EXPECT_EQ(ArchiveCreateWithData(bytes_.data(), bytes_.size(), &archive_), 0u);
    return archive_;
  }
  // The entry's data as text, or "#<code>" for a failed lookup.
  static std::string Get(const Archive *archive, const char *name, bool copy = false, bool report = false) {
    VOID *data = nullptr;
    UINT64 length = 0;
    UINTN err = ArchiveGetData(archive, name, copy, &data, &length, report);
    if (err) return "#" + std::to_string(err);
    std::string text(static_cast<const char *>(data), length);
    if (copy) FreePoolIfAny(data);
    return text;
  }

  std::vector<uint8_t> bytes_;
  Archive *archive_ = nullptr;
};

TEST(SuperFastHash, MatchesTheReferenceImplementation) {
  for (const SuperFastHashVector &v : kSuperFastHashVectors)
    EXPECT_EQ(SuperFastHash(v.key, v.length), v.hash) << "key of length " << v.length << ": " << v.key;
  EXPECT_EQ(SuperFastHash(nullptr, 4), 0u);
}

TEST_F(ResourceArchive, DictionaryFindsTheFirstOfEqualKeysAndKeepsCollidingKeysApart) {
  Dictionary *dict = DictionaryCreate(3);
  ASSERT_NE(dict, nullptr);
  std::vector<std::string> keys;
  for (int i = 0; i < 40; i++) keys.push_back("key" + std::to_string(i));
  int values[41];
  for (int i = 0; i < 40; i++) ASSERT_EQ(DictionarySetValueForKey(dict, keys[i].c_str(), &values[i]), 0u);
  ASSERT_EQ(DictionarySetValueForKey(dict, "key7", &values[40]), 0u);
  for (int i = 0; i < 40; i++) EXPECT_EQ(DictionaryValueForKey(dict, keys[i].c_str()), &values[i]) << keys[i];
  EXPECT_EQ(DictionaryValueForKey(dict, "key"), nullptr);
  EXPECT_EQ(DictionaryValueForKey(dict, "key70"), nullptr);

  EXPECT_EQ(DictionaryValueForKey(dict, nullptr), nullptr);
  EXPECT_EQ(DictionaryValueForKey(nullptr, "key1"), nullptr);
  EXPECT_EQ(DictionarySetValueForKey(dict, nullptr, &values[0]), 1u);
  EXPECT_EQ(ConsoleCount("**** ERROR DictionaryValueForKey key is NULL\n"), 1);
  EXPECT_EQ(ConsoleCount("**** ERROR DictionaryValueForKey dict is NULL\n"), 1);
  EXPECT_EQ(ConsoleCount("**** ERROR DictionarySetValueForKey key is NULL\n"), 1);
  DictionaryRelease(dict);
}

TEST_F(ResourceArchive, IndexEndsAtTheFirstEmptyEntry) {
  Make({{"one.png", Bytes("111")}, {"two.png", Bytes("22")}, {"empty", {}}, {"four.png", Bytes("4444")}});
  EXPECT_EQ(Get(archive_, "one.png"), "111");
  EXPECT_EQ(Get(archive_, "two.png"), "22");
  EXPECT_EQ(Get(archive_, "empty"), "#1000");
  EXPECT_EQ(Get(archive_, "four.png"), "#1000");
  EXPECT_EQ(archive_->index->bucketCount, 8u) << "twice the entry count";
}

TEST_F(ResourceArchive, MissingNameIsLoggedOnlyWhenAsked) {
  Make({{"a.png", Bytes("A")}});
  EXPECT_EQ(Get(archive_, "b.png", false, false), "#1000");
  EXPECT_EQ(Console(), "");
  EXPECT_EQ(Get(archive_, "b.png", false, true), "#1000");
  EXPECT_EQ(Console(), "**** ERROR ArchiveGetData Couldn't find file: b.png\n");
}

TEST_F(ResourceArchive, LookupsStayInsideTheArchive) {
  const uint32_t tableEnd = 4 + 72 * 4;
  Make({{"inside", Bytes("data")},
        {"at-end", {}, tableEnd + 4, 1},
        {"past-end", {}, 0xFFFFFFF0u, 1},
        {"runs-over", {}, tableEnd + 2, 100}});
  EXPECT_EQ(Get(archive_, "at-end"), "#1");
  EXPECT_EQ(Get(archive_, "past-end", true), "#1");
  EXPECT_EQ(ConsoleCount("**** ERROR _ArchiveGetDataForFileEntry data out of bounds (readPosition >= archive->size)\n"), 2);
  // Only the start is refused; a length running over is cut at the end of the data.
  EXPECT_EQ(Get(archive_, "runs-over"), "ta");
  EXPECT_EQ(Get(archive_, "runs-over", true), "ta");
}

TEST_F(ResourceArchive, CopiesAreNewBlocksAndPlainLookupsPointIntoTheArchive) {
  Make({{"a", Bytes("alpha")}});
  VOID *plain = nullptr, *copy = nullptr;
  ASSERT_EQ(ArchiveGetData(archive_, "a", false, &plain, nullptr, false), 0u);
  EXPECT_EQ(plain, bytes_.data() + 4 + 72);
  ASSERT_EQ(ArchiveGetData(archive_, "a", true, &copy, nullptr, false), 0u);
  EXPECT_NE(copy, plain);
  EXPECT_EQ(std::memcmp(copy, "alpha", 5), 0);
  FreePoolIfAny(copy);
}

TEST_F(ResourceArchive, MalformedTablesIndexWhatLiesInside) {
  // The count claims more entries than the data holds; a name without its NUL cannot be looked up.
  Make({{"first", Bytes("1")}, {"", Bytes("2"), std::nullopt, std::nullopt, true}, {"third", Bytes("3")}}, 1, 60);
  EXPECT_EQ(Get(archive_, "first"), "1");
  EXPECT_EQ(Get(archive_, "third"), "3");
  EXPECT_EQ(Get(archive_, std::string(64, 'x').c_str()), "#1000");

  std::vector<uint8_t> tiny = {1, 0};
  Archive *small = nullptr;
  ASSERT_EQ(ArchiveCreateWithData(tiny.data(), tiny.size(), &small), 0u);
  EXPECT_EQ(Get(small, "first"), "#1000");
  ArchiveRelease(small);
}

TEST_F(ResourceArchive, ArgumentErrors) {
  Make({{"a", Bytes("A")}});
  EXPECT_EQ(ArchiveCreateWithData(bytes_.data(), bytes_.size(), nullptr), 0u);
  EXPECT_EQ(Get(nullptr, "a"), "#2");
  Archive empty = {};
  EXPECT_EQ(Get(&empty, "a"), "#3");
  EXPECT_EQ(Get(archive_, nullptr), "#1000");
  ArchiveRelease(nullptr);
}

TEST_F(ResourceArchive, MergeKeepsFirstArchiveFirstAndPacksDataAfterTheFullHeader) {
  std::vector<uint8_t> one = BuildArchive({{"shared", Bytes("from1")}, {"only1", Bytes("x")}}, 0x0102);
  std::vector<uint8_t> two = BuildArchive({{"only2", Bytes("yy")}, {"shared", Bytes("from2")}}, 0x0304);
  Archive *a = nullptr, *b = nullptr, *merged = nullptr;
  ASSERT_EQ(ArchiveCreateWithData(one.data(), one.size(), &a), 0u);
  ASSERT_EQ(ArchiveCreateWithData(two.data(), two.size(), &b), 0u);
  ASSERT_EQ(ArchiveCreateWithArchives(a, b, &merged), 0u);
  EXPECT_EQ(Get(merged, "shared"), "from1");
  EXPECT_EQ(Get(merged, "only1"), "x");
  EXPECT_EQ(Get(merged, "only2"), "yy");
  EXPECT_EQ(merged->size, 73732u + 5 + 1 + 2 + 5);
  EXPECT_EQ(merged->data[0], 0x02);
  EXPECT_EQ(merged->data[1], 0x01);
  EXPECT_EQ(merged->data[2] | merged->data[3] << 8, 4);
  const ArchiveEntry *entries = reinterpret_cast<const ArchiveEntry *>(merged->data + 4);
  EXPECT_EQ(ArchiveEntryOffset(&entries[0]), 73732u);
  EXPECT_EQ(ArchiveEntryOffset(&entries[1]), 73737u);
  EXPECT_STREQ(entries[2].name, "only2");
  ArchiveRelease(merged);
  ArchiveRelease(a);
  ArchiveRelease(b);
}

TEST_F(ResourceArchive, MergeHoldsAtMost1023Entries) {
  std::vector<uint8_t> six = BuildArchive(NumberedEntries(600, 'a'));
  struct Row {
    size_t second;
    UINTN result;
    const char *log;
  } rows[] = {{423, 0, nullptr}, {424, 1, "error appending inArchive2"}, {500, 1, "error appending inArchive2"}};
  Archive *first = nullptr;
  ASSERT_EQ(ArchiveCreateWithData(six.data(), six.size(), &first), 0u);
  for (const Row &row : rows) {
    simfw::ClearConsoleText();
    std::vector<ArchiveFixtureEntry> entries = NumberedEntries(row.second, 'b');
    for (ArchiveFixtureEntry &e : entries) e.name = "g" + e.name;
    std::vector<uint8_t> other = BuildArchive(entries);
    Archive *second = nullptr, *merged = nullptr;
    ASSERT_EQ(ArchiveCreateWithData(other.data(), other.size(), &second), 0u);
    EXPECT_EQ(ArchiveCreateWithArchives(first, second, &merged), row.result) << row.second;
    if (row.result == 0) {
      ASSERT_NE(merged, nullptr);
      EXPECT_EQ(merged->data[2] | merged->data[3] << 8, 1023);
      EXPECT_EQ(Get(merged, "f599"), "a599");
      EXPECT_EQ(Get(merged, "gf422"), "b422");
    } else {
      EXPECT_EQ(merged, nullptr);
      EXPECT_EQ(ConsoleCount(std::string("**** ERROR ArchiveCreateWithArchives ") + row.log + "\n"), 1) << Console();
    }
    ArchiveRelease(merged);
    ArchiveRelease(second);
  }
  // A first archive of 1024 fails on its own.
  std::vector<uint8_t> full = BuildArchive(NumberedEntries(1024, 'c'));
  Archive *big = nullptr, *merged = nullptr;
  ASSERT_EQ(ArchiveCreateWithData(full.data(), full.size(), &big), 0u);
  simfw::ClearConsoleText();
  EXPECT_EQ(ArchiveCreateWithArchives(big, first, &merged), 1u);
  EXPECT_EQ(ConsoleCount("error appending inArchive1"), 1);
  ArchiveRelease(big);
  ArchiveRelease(first);
}

TEST_F(ResourceArchive, MergeCarriesOnlyReadableData) {
  // An entry starting outside its archive is dropped; one running over is cut, as lookups see them.
  std::vector<uint8_t> one = BuildArchive({{"out", {}, 0x7FFFFFFF, 4}, {"over", Bytes("abc"), std::nullopt, 5000},
                                           {"ok", Bytes("d")}});
  std::vector<uint8_t> two = BuildArchive({});
  Archive *a = nullptr, *b = nullptr, *merged = nullptr;
  ASSERT_EQ(ArchiveCreateWithData(one.data(), one.size(), &a), 0u);
  ASSERT_EQ(ArchiveCreateWithData(two.data(), two.size(), &b), 0u);
  ASSERT_EQ(ArchiveCreateWithArchives(a, b, &merged), 0u);
  EXPECT_EQ(merged->data[2], 2);
  EXPECT_EQ(Get(merged, "out"), "#1000");
  EXPECT_EQ(Get(merged, "over"), "abcd");
  EXPECT_EQ(Get(merged, "ok"), "d");
  ArchiveRelease(merged);
  ArchiveRelease(a);
  ArchiveRelease(b);
}

}  // namespace
