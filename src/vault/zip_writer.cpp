/*
 * Writes a list of ZipEntry as a ZIP archive to an open descriptor through libarchive. writeZip
 * first checks whether every name is valid UTF-8, because the name charset is fixed when the
 * archive opens. It then writes each entry in order: a header built from the entry's stat with
 * times and owner normalized, stored for directories and deflated for files. Each header is
 * followed by data read from the entry's path or made by its content function. The first failure
 * is returned, and the archive is closed in every case.
 */
#include "vault/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/quote.h"
#include "base/system_error.h"

namespace kestrum::vault {
namespace {

// The block size in which libarchive writes to the descriptor.
constexpr int kOutputBufferBytes = 4096;

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

Error archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text ? text : "zip writer failed");
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune r = base::decodeRune(s);
    // A U+FFFD of size 1 is taken as an undecodable byte; a U+FFFD that is really in the name
    // takes three bytes and passes.
    if (r.rune == 0xFFFD && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

Status addEntry(archive* a, const ZipEntry& pending, const ZipOptions& options) {
  EntryPtr entry(archive_entry_new());
  archive_entry_copy_stat(entry.get(), &pending.st);
  // Only the modification time is kept: access and change times, owner and group differ from
  // one export to the next and would make the same vault give different bytes.
  archive_entry_unset_atime(entry.get());
  archive_entry_unset_ctime(entry.get());
  archive_entry_unset_birthtime(entry.get());
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  // Without entryTime, the file's own modification time from the stat stays.
  if (options.entryTime) archive_entry_set_mtime(entry.get(), *options.entryTime, 0);
  archive_entry_set_pathname_utf8(entry.get(), pending.name.c_str());
  const bool dir = S_ISDIR(pending.st.st_mode);
  // A directory's header gets size 0 whatever its stat reported.
  if (dir) archive_entry_set_size(entry.get(), 0);
  // The method is set on the archive before each header, so it applies to this entry.
  const int method = dir ? archive_write_zip_set_compression_store(a)
                         : archive_write_zip_set_compression_deflate(a);
  if (method != ARCHIVE_OK) return archiveError(a);
  // A warning still counts as written; only results below ARCHIVE_WARN fail.
  if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) return archiveError(a);
  return {};
}

Status copyFile(archive* a, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::sysError("open", path, errno);
  Status result;
  std::vector<char> buf(size_t{64} * 1024);
  while (true) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = base::sysError("read", path, errno);
      break;
    }
    if (n == 0) break;
    if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) < 0) {
      result = archiveError(a);
      break;
    }
  }
  // The descriptor is closed on every way out of the loop.
  close(fd);
  return result;
}

// An entry whose content is made here: the header gets its size.
Status writeMadeEntry(archive* a, const ZipEntry& e, const ZipOptions& options) {
  // content() is called once, and its length replaces the stat size so that the header matches the
  // bytes written.
  const std::string data = e.content();
  ZipEntry sized{e.name, e.st, {}, {}};
  sized.st.st_size = static_cast<off_t>(data.size());
  if (Status s = addEntry(a, sized, options); !s.ok()) return s;
  if (!data.empty() && archive_write_data(a, data.data(), data.size()) < 0) {
    return archiveError(a);
  }
  return {};
}

Status writeEntries(archive* a, const std::vector<ZipEntry>& entries, const ZipOptions& options) {
  for (const ZipEntry& e : entries) {
    // A regular entry with content is made in memory. Other regular entries are copied from their
    // path, and directories get only a header.
    if (S_ISREG(e.st.st_mode) && e.content) {
      if (Status s = writeMadeEntry(a, e, options); !s.ok()) return s;
      continue;
    }
    if (Status s = addEntry(a, e, options); !s.ok()) return s;
    if (!S_ISREG(e.st.st_mode)) continue;
    if (Status s = copyFile(a, e.path); !s.ok()) return s;
  }
  return {};
}

// Starts the ZIP writer on `fd`. Names are marked as UTF-8 when every one of them is: a
// reader then decodes them right; a name in another encoding must not carry the mark.
Status openArchive(archive* a, int fd, bool utf8Names) {
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      (utf8Names && archive_write_set_options(a, "zip:hdrcharset=UTF-8") != ARCHIVE_OK) ||
      archive_write_set_bytes_per_block(a, kOutputBufferBytes) != ARCHIVE_OK ||
      // No padding after the central directory.
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    return archiveError(a);
  }
  return {};
}

} // namespace

Status writeZip(int fd, const std::vector<ZipEntry>& entries, const ZipOptions& options) {
  const bool utf8Names = std::all_of(entries.begin(), entries.end(),
                                     [](const ZipEntry& e) { return validUtf8(e.name); });
  ArchivePtr a(archive_write_new());
  if (!a) return Error("zip writer: out of memory");
  if (Status s = openArchive(a.get(), fd, utf8Names); !s.ok()) return s;
  Status written = writeEntries(a.get(), entries, options);
  // Close runs even after a failed entry; that entry's failure then takes precedence over any
  // close failure.
  const bool finished = archive_write_close(a.get()) == ARCHIVE_OK;
  if (!written.ok()) return written;
  if (!finished) return archiveError(a.get());
  return {};
}

} // namespace kestrum::vault
