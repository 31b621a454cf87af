// The INI dictionary of /etc/app.ini.
//
// Reading follows the device's INI rules (comments, quoting, lower-cased names, 1024-character
// lines); writing produces the device's fixed layout. Comment lines, trailing comments and
// unparsable lines read from the file stay in the dictionary and are written back after the
// section header or key they followed, so a save loses nothing a person wrote.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class IniDictionary {
 public:
  static constexpr std::size_t kMaxLine = 1024;

  // Parses a file; false when it cannot be opened.
  bool Load(const std::string& path);
  // Parses text; `name` is used in the messages about over-long lines.
  void Parse(std::string_view text, const std::string& name);

  // The file content in the device's layout.
  std::string Render() const;
  // Writes the layout to `path` through a file beside it that is flushed to storage and
  // renamed over the old one, so a power loss leaves either the old or the new file.
  bool Save(const std::string& path) const;

  // Value of section:key (names are case-insensitive); nullptr when absent.
  const std::string* Get(std::string_view section, std::string_view key) const;
  // Replaces an existing key; false if the key does not exist.
  bool Set(std::string_view section, std::string_view key, std::string_view value);
  // Appends a key (adding the section when missing); replaces it if it already exists.
  bool Add(std::string_view section, std::string_view key, std::string_view value);
  bool HasSection(std::string_view section) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
    std::vector<std::string> after;  // comment or blanked lines that followed the key
  };
  struct Section {
    std::string name;
    std::vector<std::string> after;  // lines that followed the header
    std::vector<Entry> entries;
  };

  Section* FindSection(std::string_view name);
  const Section* FindSection(std::string_view name) const;
  Section& AddSection(std::string_view name);
  // Where the next comment line read from a file belongs.
  std::vector<std::string>& CommentSink();

  std::vector<std::string> leading_;  // lines before the first section
  std::vector<Section> sections_;
  Section* lastSection_ = nullptr;
  Entry* lastEntry_ = nullptr;
};
