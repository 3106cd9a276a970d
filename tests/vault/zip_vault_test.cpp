/*
 * Tests ZipObsidianVault against independent readers. A fixture writes a small vault with chosen
 * modes and times and packs it. unzip, zipinfo, Python's zipfile and a Go reader must then list
 * every entry in walk order with its mode, method, time, size and content hash. Directories are
 * stored and files deflated. Times are compared as local time, the way the DOS fields hold them.
 * Other cases cover a name that is not UTF-8 and an archive placed inside the vault. They also
 * cover failures, which must leave the earlier archive in place or create no file at all.
 */
#include "vault/zip_vault.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "base/sha256.h"
#include "support/go_interop.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tree.h"

namespace kestrum::vault {
namespace {

namespace fs = std::filesystem;
using kestrum::testing::ProcessResult;
using kestrum::testing::readFile;
using kestrum::testing::runProcess;
using kestrum::testing::ScopedTempDir;

// One expected entry, also used to build the vault on disk: perm is applied with chmod, and mtime
// is set on the path itself.
struct Node {
  std::string name; // entry name; directories end in "/"
  mode_t perm;
  time_t mtime;
  std::string content;
  bool dir() const { return name.ends_with("/"); }
};

// A vault whose names test the order (a directory before "Entities-x" and "Entities.md",
// upper case before lower case, UTF-8), with unusual modes, distinct times (even seconds,
// as the DOS fields keep them) and one file large enough to need many output buffers.
std::vector<Node> sampleNodes() {
  std::string big;
  for (int i = 0; i < 20000; ++i)
    big += "line " + std::to_string(i * 7919 % 10007) + "\n";
  const time_t t = 1700000000;
  // The order is the expected archive order, since the tests compare lists position by position.
  // "Entities/" comes first with its contents, then "Entities-x" and "Entities.md", although '-'
  // and '.' sort before '/' as bytes.
  return {
      {"Entities/", 0755, t + 2, ""},
      {"Entities/a.go/", 0700, t + 4, ""},
      {"Entities/a.go/B.md", 0644, t + 6, "**Type**: struct\n"},
      {"Entities/a.go/Gr\xC3\xB6\xC3\x9F"
       "e.md",
       0644, t + 8, "umlaut\n"},
      {"Entities/a.go/a.md", 0600, t + 10, "**Type**: function\n"},
      {"Entities/a.go/operator%2F.md", 0640, t + 86400, "divide\n"},
      {"Entities-x", 0644, t + 14, "x"},
      {"Entities.md", 0644, t + 16, "y"},
      {"Files/", 0755, t + 18, ""},
      {"Files/big.go.md", 0644, t + 20, big},
      {"Folders/", 0755, t + 22, ""},
      {"Folders/..md", 0644, t + 24, "## Summary\nroot\n"},
      {"Project_Kestrumation.md", 0644, 946684800, "## Metrics\n"},
  };
}

// Sets both access and modification time, in whole seconds, on the path itself and not on a link
// target.
void setTime(const std::string& path, time_t t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Writes the nodes below `dir`; directory times are set last, after their contents.
void makeVault(const std::string& dir, const std::vector<Node>& nodes) {
  // Files are opened without creating parents, so every directory must come before its contents in
  // the list.
  fs::create_directories(dir);
  for (const Node& n : nodes) {
    const std::string path = dir + "/" + n.name;
    if (n.dir()) {
      fs::create_directories(path);
    } else {
      FILE* f = fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr) << path;
      fwrite(n.content.data(), 1, n.content.size(), f);
      fclose(f);
    }
    ASSERT_EQ(chmod(path.c_str(), n.perm), 0);
  }
  // Runs only after every node exists, because adding an entry to a directory updates the
  // directory's modification time.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
    setTime(dir + "/" + it->name, it->mtime);
}

// Formats in the local zone, as zipinfo and Python show DOS times; 64 bytes hold the formats used
// here.
std::string localTime(time_t t, const char* format) {
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  strftime(buf, sizeof buf, format, &local);
  return buf;
}

// A trailing newline adds no empty last line, so the line count equals the entry count.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// One line per entry as Python's zipfile reads it, then the testzip() verdict.
constexpr const char* kPythonLister = R"(
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        mode = i.external_attr >> 16
        print("\t".join([i.filename, str(i.compress_type), "dir" if i.is_dir() else "file",
                         oct(mode & 0o7777)[2:], oct(mode >> 12)[2:],
                         "%04d-%02d-%02d %02d:%02d:%02d" % i.date_time, str(i.file_size),
                         hashlib.sha256(z.read(i)).hexdigest()]))
    print("testzip", z.testzip())
)";

ProcessResult python(const std::string& zip) {
  return runProcess({"python3", "-c", kPythonLister, zip});
}

// Gives octal digits with no prefix, matching Python's oct() with "0o" cut off: 0644 gives "644".
std::string octal(mode_t m) {
  std::ostringstream o;
  o << std::oct << m;
  return o.str();
}

// Each test gets a fresh vault, packed with default options. Members are initialised in
// declaration order, so tmp exists before vault and zip take paths in it.
class ZipSample : public ::testing::Test {
protected:
  void SetUp() override {
    makeVault(vault, nodes);
    const Status st = ZipObsidianVault(vault, zip);
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  ScopedTempDir tmp;
  const std::vector<Node> nodes = sampleNodes();
  const std::string vault = tmp.file("vault");
  const std::string zip = tmp.file("vault.zip");
};

TEST_F(ZipSample, UnzipFindsNoErrors) {
  const ProcessResult r = runProcess({"unzip", "-t", zip});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("No errors detected"), std::string::npos) << r.out;
}

// A line whose first field is not a ten-character mode string is a header or a total line. The
// expected mode is built bit by bit from perm: for 0640, bits 8 down to 0 give rw-r-----.
TEST_F(ZipSample, ZipinfoShowsMethodModeAndTimeInWalkOrder) {
  const ProcessResult r = runProcess({"zipinfo", "-T", zip});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::vector<std::string> got;
  for (const std::string& line : linesOf(r.out)) {
    std::istringstream in(line);
    std::string mode, version, os, size, kind, method, time, name;
    if (!(in >> mode >> version >> os >> size >> kind >> method >> time)) continue;
    if (mode.size() != 10) continue; // header and total lines
    // Names may hold spaces, so the rest of the line is taken as the name.
    std::getline(in >> std::ws, name);
    got.push_back(mode + " " + os + " " + method + " " + time + " " + name);
  }
  std::vector<std::string> want;
  for (const Node& n : nodes) {
    std::string mode = n.dir() ? "d" : "-";
    for (int bit = 8; bit >= 0; --bit)
      mode += (n.perm >> bit) & 1 ? "rwx"[2 - bit % 3] : '-';
    want.push_back(mode + " unx " + (n.dir() ? "stor" : "defN") + " " +
                   localTime(n.mtime, "%Y%m%d.%H%M%S") + " " + n.name);
  }
  EXPECT_EQ(got, want);
}

// Python reports compress_type 0 for stored entries and 8 for deflated ones. The top bits of
// external_attr give 4 for a directory and 10 for a regular file, and "testzip None" means every
// CRC matched.
TEST_F(ZipSample, PythonZipfileReadsEveryEntry) {
  const ProcessResult r = python(zip);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::vector<std::string> want;
  for (const Node& n : nodes) {
    want.push_back(n.name + "\t" + (n.dir() ? "0\tdir\t" : "8\tfile\t") + octal(n.perm) + "\t" +
                   (n.dir() ? "4" : "10") + "\t" + localTime(n.mtime, "%Y-%m-%d %H:%M:%S") + "\t" +
                   std::to_string(n.content.size()) + "\t" + base::sha256Hex(n.content));
  }
  want.push_back("testzip None");
  EXPECT_EQ(linesOf(r.out), want);
}

// The Go reader prints mtime as Unix seconds, so this check does not depend on the local time
// zone.
TEST_F(ZipSample, GoArchiveZipReadsEveryEntry) {
  KESTRUM_GO_PROGRAM_OR_SKIP(reader, "zip_reader");
  const ProcessResult r = runProcess({reader, zip});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  std::vector<std::string> want;
  for (const Node& n : nodes) {
    want.push_back(n.name + "\t" + (n.dir() ? "0\tdir\t" : "8\tfile\t") + octal(n.perm) + "\t" +
                   std::to_string(n.mtime) + "\t" + std::to_string(n.content.size()) + "\t" +
                   base::sha256Hex(n.content));
  }
  EXPECT_EQ(linesOf(r.out), want);
}

TEST_F(ZipSample, ReplacesAnEarlierArchive) {
  // A second vault with one page, archived to the same path: nothing of the first remains.
  const std::string other = tmp.file("other");
  makeVault(other, {{"Project_Kestrumation.md", 0644, 1700000000, "## Metrics\n"}});
  ASSERT_TRUE(ZipObsidianVault(other, zip).ok());
  const ProcessResult r = python(zip);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // The only entry is the new 11-byte page, so nothing of the sample archive survives.
  EXPECT_EQ(linesOf(r.out),
            (std::vector<std::string>{"Project_Kestrumation.md\t8\tfile\t644\t10\t" +
                                          localTime(1700000000, "%Y-%m-%d %H:%M:%S") + "\t11\t" +
                                          base::sha256Hex("## Metrics\n"),
                                      "testzip None"}));
}

// A name that is not UTF-8 (a Latin-1 source file name) must not be marked as UTF-8, or
// strict readers refuse the whole archive; its bytes are kept.
TEST(ZipObsidianVault, NameThatIsNotUtf8KeepsTheArchiveReadable) {
  KESTRUM_GO_PROGRAM_OR_SKIP(reader, "zip_reader");
  ScopedTempDir tmp;
  tmp.write("vault/Gr\xF6\xDF"
            "e.md",
            "latin-1");
  tmp.write("vault/ok.md", "ok");
  ASSERT_TRUE(ZipObsidianVault(tmp.file("vault"), tmp.file("v.zip")).ok());
  const ProcessResult py = python(tmp.file("v.zip"));
  EXPECT_EQ(py.exitStatus, 0) << py.err;
  EXPECT_EQ(linesOf(py.out).size(), 3u) << py.out;
  const ProcessResult go = runProcess({reader, tmp.file("v.zip")});
  ASSERT_EQ(go.exitStatus, 0) << go.err;
  ASSERT_EQ(linesOf(go.out).size(), 2u);
  EXPECT_TRUE(linesOf(go.out)[0].starts_with("Gr\xF6\xDF"
                                             "e.md\t8\tfile\t"))
      << go.out;
  EXPECT_TRUE(runProcess({"unzip", "-t", tmp.file("v.zip")}).exitStatus == 0);
}

// The archive path lies inside the vault being packed. Two lines mean a single entry plus the
// testzip verdict, so the archive being written is not read into itself.
TEST(ZipObsidianVault, ArchiveInsideTheVaultIsNotPackedIntoItself) {
  ScopedTempDir tmp;
  tmp.write("vault/Project_Kestrumation.md", "## Metrics\n");
  ASSERT_TRUE(ZipObsidianVault(tmp.file("vault"), tmp.file("vault/vault.zip")).ok());
  const ProcessResult r = python(tmp.file("vault/vault.zip"));
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_EQ(linesOf(r.out).size(), 2u) << r.out;
  EXPECT_TRUE(linesOf(r.out)[0].starts_with("Project_Kestrumation.md\t8\t")) << r.out;
}

using vault::testing::namesIn;

// The symlink B.md sits between two regular files in walk order, so the walk fails partway. The
// earlier v.zip must keep its bytes, and listing only v.zip and vault shows that no temporary file
// is left behind.
TEST(ZipObsidianVault, WalkFailureKeepsTheEarlierArchive) {
  ScopedTempDir tmp;
  tmp.write("vault/A.md", "a");
  tmp.write("vault/C.md", "c");
  tmp.write("v.zip", "earlier archive");
  fs::create_symlink("/etc/passwd", tmp.file("vault/B.md"));
  const Status st = ZipObsidianVault(tmp.file("vault"), tmp.file("v.zip"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "zip " + tmp.file("vault/B.md") + ": not a regular file or directory");
  EXPECT_EQ(readFile(tmp.file("v.zip")), "earlier archive");
  EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"v.zip", "vault"}));
}

// lstat's error is returned, and the temporary directory stays empty.
TEST(ZipObsidianVault, MissingVaultGivesTheStatusErrorAndNoArchive) {
  ScopedTempDir tmp;
  const Status st = ZipObsidianVault(tmp.file("nothing"), tmp.file("v.zip"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "lstat " + tmp.file("nothing") + ": no such file or directory");
  EXPECT_TRUE(namesIn(tmp.path()).empty());
}

// A directory, a pipe or a link at the archive path is refused (archive_file_test.cpp).
TEST(ZipObsidianVault, ArchivePathThatCannotBeCreated) {
  // The archive is first opened under a hidden ".v.zip.tmp-" name in the target directory. If that
  // directory is missing, the open fails, the error names the temporary path, and the directory is
  // not created.
  ScopedTempDir tmp;
  tmp.write("vault/Project_Kestrumation.md", "## Metrics\n");
  const Status st = ZipObsidianVault(tmp.file("vault"), tmp.file("missing/v.zip"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("failed to create zip: open " +
                                               tmp.file("missing/.v.zip.tmp-")))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(": no such file or directory"));
  EXPECT_FALSE(fs::exists(tmp.file("missing")));
}

// 0644 is 0666 with the 022 umask removed, the mode of a newly created file.
TEST(ZipObsidianVault, ArchiveFileGetsCreationPermissions) {
  ScopedTempDir tmp;
  tmp.write("vault/Project_Kestrumation.md", "## Metrics\n");
  const mode_t old = umask(022);
  const Status st = ZipObsidianVault(tmp.file("vault"), tmp.file("v.zip"));
  umask(old);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(fs::status(tmp.file("v.zip")).permissions(), fs::perms(0644));
}

} // namespace
} // namespace kestrum::vault
