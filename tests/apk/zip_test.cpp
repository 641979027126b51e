// Entries of the archive: which one is read, how much of it, and what a
// damaged or hostile entry ends as.
#include "apk/apk_builder.h"
#include "apk/manifest.h"
#include "apk/zip.h"
#include "support/testing.h"

namespace dovrane::apk::testing {
namespace {

// Tests how archive reading picks and bounds entries. A manifest exactly at kManifestLimit is
// accepted and one byte over is refused, whether stored or deflated. An oversized resource table
// and an inflation bomb are refused, and every damaged entry ends as "cannot be read". Other tests
// check that the first entry with the exact manifest name is the one read, and that malformed
// archives all report as not a zip. A zip64 end record opens through ZipArchive while the full
// check still refuses it. Most cases go through Refusal, which yields "accepted" or the refusal
// text.
const char* kManifestTooLarge = "invalid apk: AndroidManifest.xml is too large";
const char* kManifestUnreadable = "invalid apk: AndroidManifest.xml cannot be read";

// A compiled manifest padded with an unknown chunk to exactly n bytes.
std::string manifestOfSize(size_t n) {
  std::string xml = BuildBinaryXml(BasicManifest());
  // The appended chunk has an 8-byte header (type, then size), so pad is what is left. For
  // example, a 600-byte manifest and n = 1000 give pad 392 and a chunk size of 400. n must exceed
  // the basic manifest size plus 8, or this unsigned subtraction wraps.
  size_t pad = n - xml.size() - 8;
  xml += U32(0x00087777) + U32(static_cast<uint32_t>(8 + pad)) + std::string(pad, '\0');
  // Overwrites the 32-bit total size at offset 4 of the document header, so the header states the
  // padded length n.
  xml.replace(4, 4, U32(static_cast<uint32_t>(n)));
  return xml;
}

TEST(ZipEntries, ManifestLimit) {
  for (bool deflate : {true, false}) {
    SCOPED_TRACE(deflate ? "deflated" : "stored");
    auto zipWith = [&](const std::string& manifest) {
      return BuildZip({ZipFile{"AndroidManifest.xml", manifest, deflate}, ZipFile{"classes.dex", "d", false}});
    };
    // The boundary is exact: kManifestLimit bytes pass and one more byte is refused, for both
    // storage methods.
    EXPECT_EQ(Refusal(SignApk(zipWith(manifestOfSize(kManifestLimit)))), "accepted");
    EXPECT_EQ(Refusal(SignApk(zipWith(manifestOfSize(kManifestLimit + 1)))), kManifestTooLarge);
  }
}

TEST(ZipEntries, ResourceTableLimit) {
  std::string manifest = BuildBinaryXml(BasicManifest());
  std::string huge(kResourcesLimit + 1, '\0');
  std::string zip = BuildZip({ZipFile{"AndroidManifest.xml", manifest}, ZipFile{"resources.arsc", huge}});
  EXPECT_EQ(Refusal(zip), "invalid apk: resources.arsc is too large");
}

// An entry that inflates far past what it declares stops at the limit.
TEST(ZipEntries, InflationBomb) {
  // 200 MiB of one repeated byte deflates to under 1 MiB. The entry declares only 1000 bytes and
  // an arbitrary CRC, so the "too large" refusal shows that reading stops at the limit and does
  // not trust the declared size.
  std::string bomb = RawDeflate(std::string(200 << 20, 'A'));
  ASSERT_LT(bomb.size(), 1u << 20);
  std::string zip = BuildZip({ZipFile{"AndroidManifest.xml", "", true, 1000, 0x1234, std::nullopt, bomb}});
  EXPECT_EQ(Refusal(zip), kManifestTooLarge);
}

TEST(ZipEntries, DamagedEntries) {
  std::string manifest = BuildBinaryXml(BasicManifest());
  std::string deflated = RawDeflate(manifest);
  struct Case {
    const char* name;
    ZipFile file;
    std::string want;
  } cases[] = {
      {"crc mismatch", ZipFile{"AndroidManifest.xml", manifest, true, std::nullopt, 0xdeadbeef}, kManifestUnreadable},
      {"declared size too large", ZipFile{"AndroidManifest.xml", manifest, true, 100000}, kManifestUnreadable},
      {"declared size too small", ZipFile{"AndroidManifest.xml", manifest, false, 10}, kManifestUnreadable},
      {"unknown method", ZipFile{"AndroidManifest.xml", manifest, false, std::nullopt, std::nullopt, std::nullopt, "", 12},
       kManifestUnreadable},
      {"local name differs",
       ZipFile{"AndroidManifest.xml", manifest, true, std::nullopt, std::nullopt, "AndroidManifest.xmm"},
       kManifestUnreadable},
      {"truncated deflate stream",
       ZipFile{"AndroidManifest.xml", manifest, true, std::nullopt, std::nullopt, std::nullopt,
               deflated.substr(0, deflated.size() / 2)},
       kManifestUnreadable},
      {"not deflate data",
       ZipFile{"AndroidManifest.xml", manifest, true, std::nullopt, std::nullopt, std::nullopt, std::string(50, '\xff')},
       kManifestUnreadable},
  };
  // Every damaged field ends as the same "cannot be read" text: the CRC, the declared size in
  // either direction, the method, the local header name, or the raw stream.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(BuildZip({c.file})), c.want);
  }
  // The table's own read errors are returned too.
  std::string badTable = BuildZip({ZipFile{"AndroidManifest.xml", manifest},
                                   ZipFile{"resources.arsc", "abc", true, std::nullopt, 1}});
  // A wrong CRC on the table is reported under the table's own name, not the manifest's.
  EXPECT_EQ(Refusal(badTable), "invalid apk: resources.arsc cannot be read");
}

TEST(ZipEntries, WhichEntryIsRead) {
  std::string good = BuildBinaryXml(BasicManifest());
  std::string bad = BuildBinaryXml(BasicManifest("nodot"));
  auto apk = [](std::vector<ZipFile> files) { return Refusal(SignApk(BuildZip(files))); };
  // With two entries of the same name, the first is read: good then bad is accepted, while bad
  // then good fails with the bad manifest's package error.
  EXPECT_EQ(apk({{"AndroidManifest.xml", good}, {"AndroidManifest.xml", bad}}), "accepted");
  EXPECT_EQ(apk({{"AndroidManifest.xml", bad}, {"AndroidManifest.xml", good}}),
            "invalid apk: the manifest names no valid package");
  // Names match exactly, so a lower-case name or one inside a directory counts as no manifest.
  EXPECT_EQ(apk({{"androidmanifest.xml", good}}), "invalid apk: not an APK (no AndroidManifest.xml)");
  EXPECT_EQ(apk({{"sub/AndroidManifest.xml", good}}), "invalid apk: not an APK (no AndroidManifest.xml)");
  // Duplicate resources.arsc entries whose contents are not tables still leave the archive
  // accepted.
  EXPECT_EQ(apk({{"AndroidManifest.xml", good}, {"resources.arsc", "x"}, {"resources.arsc", "y"}}), "accepted");
}

TEST(ZipArchive, NotAZip) {
  std::string zip = BuildZip({ZipFile{"AndroidManifest.xml", "x"}, ZipFile{"b", "y"}});
  // The end-of-central-directory record is found from the back by its signature. Patches below
  // write its fields at fixed offsets from here: 8 for the entry counts, 12 for the directory size
  // and 16 for the directory offset.
  size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  // Copies zip before each replacement, so every case patches the untouched archive.
  auto patched = [&](size_t at, std::string bytes) { return std::string(zip).replace(at, bytes.size(), bytes); };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "hello, this is not a zip archive at all"},
      {"entry count too high", patched(eocd + 8, std::string("\x03\x00\x03\x00", 4))},
      {"directory past the end", patched(eocd + 16, U32(0x7fffffff))},
      {"directory size past the end", patched(eocd + 12, U32(0x7fffffff))},
      {"directory header damaged", patched(zip.find(std::string("PK\x01\x02", 4)), "PK\x01\x03")},
      {"zip64 markers without a zip64 record", patched(eocd + 8, "\xff\xff\xff\xff")},
  };
  // Every malformation, from empty input to 0xFFFF markers with no zip64 record behind them, gives
  // the one "not a zip archive" text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(c.bytes), "invalid apk: not an APK (not a zip archive)");
  }
}

TEST(ZipArchive, Zip64EndRecord) {
  // A zip64 end record and locator before a 32-bit end record full of
  // 0xFFFF markers: the archive opens; the signature check then refuses it.
  std::string manifest = BuildBinaryXml(BasicManifest());
  std::string zip = BuildZip({ZipFile{"AndroidManifest.xml", manifest}});
  size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  uint32_t cdSize, cdOffset;
  // The directory size and offset are read out of the 32-bit end record so the zip64 record can
  // carry them as 64-bit values.
  std::memcpy(&cdSize, zip.data() + eocd + 12, 4);
  std::memcpy(&cdOffset, zip.data() + eocd + 16, 4);
  // The 44 is the length of the record after its signature and this size field: 4 zero version
  // bytes, two 4-byte disk numbers, then four 8-byte values (two entry counts of 1, the directory
  // size and the directory offset).
  std::string rec64 = U32(0x06064b50) + U64(44) + std::string(4, '\0') + U32(0) + U32(0) + U64(1) + U64(1) +
                      U64(cdSize) + U64(cdOffset);
  // The zip64 record takes the place where the old end record started, so the locator points at
  // eocd; the last field counts one disk.
  std::string locator = U32(0x07064b50) + U32(0) + U64(eocd) + U32(1);
  // A 32-bit end record whose counts, size and offset are all 0xFF markers, which sends readers to
  // the zip64 values.
  std::string end = U32(0x06054b50) + std::string(4, '\0') + "\xff\xff\xff\xff" + U32(0xFFFFFFFF) + U32(0xFFFFFFFF) +
                    std::string(2, '\0');
  std::string z64 = zip.substr(0, eocd) + rec64 + locator + end;
  // The full check refuses because the 32-bit end record no longer points straight at the
  // directory. ZipArchive::Open still finds the single entry through the zip64 record, and the
  // manifest reads back byte for byte.
  EXPECT_EQ(Refusal(z64), "invalid apk: the zip's central directory is not where its end says (zip64 or extra data)");
  MemoryRandomAccess r(z64);
  auto a = ZipArchive::Open(r, static_cast<int64_t>(z64.size()));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->EntryCount(), 1u);
  auto m = readEntry(*a, "AndroidManifest.xml", kManifestLimit);
  // Both layers of readEntry's result must be set before the bytes can be compared.
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(**m, manifest);
}

}  // namespace
}  // namespace dovrane::apk::testing
