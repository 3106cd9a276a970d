#include "base/text.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace kestrum::base {

Text Text::spill(std::string s, const std::shared_ptr<SpillFile>& file) {
  return Text(std::move(s)).spilledTo(file);
}

Text Text::spilledTo(const std::shared_ptr<SpillFile>& file) && {
  const std::string* s = std::get_if<std::string>(&data_);
  if (!file || !s || s->size() < kMinSpill) return std::move(*this);
  Result<uint64_t> at = file->append(*s);
  if (!at.ok()) return std::move(*this);
  Text t;
  t.data_ = Spilled{file, *at, s->size()};
  return t;
}

void Text::spillEach(const std::vector<Text*>& texts, const std::shared_ptr<SpillFile>& file) {
  if (!file) return;
  std::string joined;
  size_t total = 0;
  for (const Text* t : texts) {
    const std::string* s = t->inMemory();
    if (s && s->size() >= kMinSpill) total += s->size();
  }
  if (total == 0) return;
  joined.reserve(total);
  for (const Text* t : texts) {
    const std::string* s = t->inMemory();
    if (s && s->size() >= kMinSpill) joined += *s;
  }
  Result<uint64_t> at = file->append(joined);
  if (!at.ok()) return;
  uint64_t offset = *at;
  for (Text* t : texts) {
    const std::string* s = t->inMemory();
    if (!s || s->size() < kMinSpill) continue;
    const uint64_t size = s->size();
    t->data_ = Spilled{file, offset, size};
    offset += size;
  }
}

size_t Text::size() const {
  if (const auto* s = std::get_if<std::string>(&data_)) return s->size();
  return size_t(std::get<Spilled>(data_).size);
}

Result<std::string> Text::read() const {
  if (const auto* s = std::get_if<std::string>(&data_)) return *s;
  const Spilled& p = std::get<Spilled>(data_);
  return p.file->read(p.offset, p.size);
}

Result<std::string_view> Text::view(std::string& scratch) const {
  if (const auto* s = std::get_if<std::string>(&data_)) return std::string_view(*s);
  const Spilled& p = std::get<Spilled>(data_);
  if (scratch.size() < p.size) scratch.resize(size_t(p.size));
  Status read = p.file->readInto(p.offset, p.size, scratch.data());
  if (!read.ok()) return read.error();
  return std::string_view(scratch.data(), size_t(p.size));
}

std::string Text::str() const {
  Result<std::string> r = read();
  if (!r.ok()) {
    std::fprintf(stderr, "fatal: %s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(*r);
}

bool Text::equals(std::string_view other) const {
  if (const auto* s = std::get_if<std::string>(&data_)) return *s == other;
  return size() == other.size() && str() == other;
}

bool operator==(const Text& a, const Text& b) {
  if (a.size() != b.size()) return false;
  const auto* p = std::get_if<Text::Spilled>(&a.data_);
  const auto* q = std::get_if<Text::Spilled>(&b.data_);
  if (p && q && p->file == q->file && p->offset == q->offset) return true;
  if (const auto* s = std::get_if<std::string>(&b.data_)) return a.equals(*s);
  return a.equals(b.str());
}

std::ostream& operator<<(std::ostream& out, const Text& t) { return out << t.str(); }

} // namespace kestrum::base
