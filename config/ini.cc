/*
 * Reads INI text into an ordered list of sections, each holding ordered key/value entries, and
 * writes it back in a fixed column layout. While parsing, lastSection_ and lastEntry_ mark the
 * latest header or key. CommentSink uses them to attach each comment or blanked line to what
 * preceded it, so Render puts those lines back in the same place. Section and key names are
 * lower-cased both when stored and when looked up, and Save writes the rendered text to a side
 * file that it renames over the target.
 */
#include "config/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/fd_io.h"

namespace {

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string_view Strip(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IniDictionary::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  // The whole file is read at once; Parse adds to what is already held, so loading a second file
  // merges into it.
  ss << in.rdbuf();
  Parse(ss.str(), path);
  return true;
}

std::vector<std::string>& IniDictionary::CommentSink() {
  // A comment after a key belongs to that key, one after a header with no key yet belongs to the
  // section, and one before any header goes to the leading lines.
  if (lastEntry_ != nullptr) return lastEntry_->after;
  if (lastSection_ != nullptr) return lastSection_->after;
  return leading_;
}

void IniDictionary::Parse(std::string_view text, const std::string& name) {
  int lineno = 0;
  // Each pass takes the text up to the next newline; a final line without one is still read, and a
  // trailing newline adds no empty line.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineno;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // An over-long line, measured after the carriage return is removed, is reported with its first
    // 1024 characters and then dropped, not kept as a comment.
    if (raw.size() > kMaxLine) {
      std::fprintf(stderr, "iniparser: input line too long in %s (%d):%s\n", name.c_str(), lineno,
                   std::string(raw.substr(0, kMaxLine)).c_str());
      continue;
    }
    const std::string_view line = Strip(raw);
    if (line.empty()) continue;
    if (line.back() == '\\') continue;  // continuation lines are not used by the device
    if (line.front() == ';' || line.front() == '#') {
      CommentSink().emplace_back(line);
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      // "[ Net ]" gives section net; a repeated header reopens the existing section so its keys
      // merge, and clearing lastEntry_ sends the next comments to the header.
      const std::string sec = Lower(Strip(line.substr(1, line.size() - 2)));
      Section* s = FindSection(sec);
      lastSection_ = s != nullptr ? s : &AddSection(sec);
      lastEntry_ = nullptr;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0 || lastSection_ == nullptr) {
      // Unparsable (or a key outside any section): kept as an empty line.
      CommentSink().emplace_back();
      continue;
    }
    const std::string key = Lower(Strip(line.substr(0, eq)));
    if (key.empty()) {
      CommentSink().emplace_back();
      continue;
    }
    std::string_view rest = Strip(line.substr(eq + 1));
    std::string value;
    std::string_view trailing;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      const char q = rest.front();
      // The closing quote is the last one that ends the line or starts a trailing comment
      // without quotes of its own, so a value holding the quote character itself (written by
      // older firmware) reads back whole: `"Room "A"; lobby"` is `Room "A"; lobby`.
      std::size_t close = std::string_view::npos;
      // Every quote is tried and the last one that qualifies wins: in `"a" ; say "b"` the first
      // closing quote is followed by a comment holding a quote, so only the final quote qualifies
      // and the value is `a" ; say "b`.
      for (std::size_t p = rest.find(q, 1); p != std::string_view::npos; p = rest.find(q, p + 1)) {
        const std::string_view after = Strip(rest.substr(p + 1));
        if (after.empty() || ((after.front() == ';' || after.front() == '#') && after.find(q) == std::string_view::npos))
          close = p;
      }
      if (close == std::string_view::npos) {
        value = std::string(Strip(rest));  // unterminated quote: taken as a bare value
      } else {
        // Spaces inside the quotes are stripped too, which undoes the padding Render writes.
        value = std::string(Strip(rest.substr(1, close - 1)));
        trailing = Strip(rest.substr(close + 1));
        if (!trailing.empty() && trailing.front() != ';' && trailing.front() != '#') trailing = {};
      }
    } else {
      // Only ';' ends an unquoted value: `80 # x` is read whole as the value, while `80 ; x` gives
      // 80 and keeps `; x` as a trailing comment.
      const std::size_t semi = rest.find(';');
      value = std::string(Strip(rest.substr(0, semi)));
      if (semi != std::string_view::npos) trailing = rest.substr(semi);
    }
    Section* sec = lastSection_;
    // A key repeated in a section keeps its first position and takes the later value; the trailing
    // comments of both are kept under it.
    auto it = std::find_if(sec->entries.begin(), sec->entries.end(), [&](const Entry& e) { return e.key == key; });
    if (it != sec->entries.end()) {
      it->value = value;
      lastEntry_ = &*it;
    } else {
      sec->entries.push_back(Entry{key, value, {}});
      lastEntry_ = &sec->entries.back();
    }
    // This is stored as a separate line, so Render writes the comment on the line below the key
    // rather than beside it.
    if (!trailing.empty()) lastEntry_->after.emplace_back(trailing);
  }
}

IniDictionary::Section* IniDictionary::FindSection(std::string_view name) {
  const std::string n = Lower(name);
  for (Section& s : sections_) {
    if (s.name == n) return &s;
  }
  return nullptr;
}

const IniDictionary::Section* IniDictionary::FindSection(std::string_view name) const {
  return const_cast<IniDictionary*>(this)->FindSection(name);
}

IniDictionary::Section& IniDictionary::AddSection(std::string_view name) {
  // Sections are kept in a vector: remember positions, not pointers, across growth.
  const std::ptrdiff_t secIdx = lastSection_ ? lastSection_ - sections_.data() : -1;
  std::ptrdiff_t entIdx = -1;
  if (lastSection_ != nullptr && lastEntry_ != nullptr) entIdx = lastEntry_ - lastSection_->entries.data();
  sections_.push_back(Section{Lower(name), {}, {}});
  if (secIdx >= 0) {
    lastSection_ = &sections_[static_cast<std::size_t>(secIdx)];
    lastEntry_ = entIdx >= 0 ? &lastSection_->entries[static_cast<std::size_t>(entIdx)] : nullptr;
  }
  return sections_.back();
}

bool IniDictionary::HasSection(std::string_view section) const { return FindSection(section) != nullptr; }

const std::string* IniDictionary::Get(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  if (s == nullptr) return nullptr;
  const std::string k = Lower(key);
  for (const Entry& e : s->entries) {
    // The returned pointer stays valid only until an Add or Parse grows that section's entries.
    if (e.key == k) return &e.value;
  }
  return nullptr;
}

bool IniDictionary::Set(std::string_view section, std::string_view key, std::string_view value) {
  Section* s = FindSection(section);
  if (s == nullptr) return false;
  const std::string k = Lower(key);
  for (Entry& e : s->entries) {
    if (e.key == k) {
      e.value = std::string(value);
      return true;
    }
  }
  return false;
}

bool IniDictionary::Add(std::string_view section, std::string_view key, std::string_view value) {
  // Trying Set first keeps an existing key in its place, along with its attached lines.
  if (Set(section, key, value)) return true;
  Section* s = FindSection(section);
  if (s == nullptr) s = &AddSection(section);
  s->entries.push_back(Entry{Lower(key), std::string(value), {}});
  // Entries may have moved: the parse cursor is only meaningful while parsing.
  lastSection_ = nullptr;
  lastEntry_ = nullptr;
  return true;
}

std::string IniDictionary::Render() const {
  std::string out;
  auto lines = [&out](const std::vector<std::string>& v) {
    for (const std::string& l : v) {
      out += l;
      out += '\n';
    }
  };
  lines(leading_);
  for (const Section& s : sections_) {
    std::string header = "[" + s.name + "]";
    if (header.size() < 49) header.append(49 - header.size(), ' ');
    out += header;
    out += '\n';
    lines(s.after);
    for (const Entry& e : s.entries) {
      out += e.key;
      if (e.key.size() < 30) out.append(30 - e.key.size(), ' ');
      out += " = \"";
      out += e.value;
      if (e.value.size() < 15) out.append(15 - e.value.size(), ' ');
      out += "\"\n";
      lines(e.after);
    }
  }
  return out;
}

bool IniDictionary::Save(const std::string& path) const {
  // The file holds the web and 802.1X passwords: readable by the device (root) only.
  const std::string tmp = path + ".tmp";
  const std::string text = Render();
  // O_TRUNC clears a side file left by an earlier failed save; mode 0600 applies only when the
  // file is created.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = platform::WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  // On any failure the side file is removed and the old file at `path` is left as it was.
  if (close(fd) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  // Make the rename itself durable.
  const std::size_t slash = path.rfind('/');
  // "/etc/app.ini" gives /etc, "app.ini" gives . and "/app.ini" gives /; a failure to open or sync
  // the directory still returns true.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}
