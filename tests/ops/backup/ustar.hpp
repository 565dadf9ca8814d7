// Hand-made gzip-compressed tar archives for tests: members the agent's own
// archiver would never write (absolute names, "..", links out of the tree,
// devices, FIFOs in place of dumps), in the ustar format GNU tar reads.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process/spawn.hpp"

namespace qorin::ops::backup::testing {

// Collects archive members in memory through chained calls and writes them out in the order they
// were added, each as a 512-byte header block followed by its padded content. Names and link
// targets go in without any checking, which is what lets a test build hostile members. Nothing
// reaches the disk until write_gzipped, which leaves the collected members unchanged.
class Ustar {
 public:
  enum Type : char { File = '0', HardLink = '1', SymLink = '2', CharDevice = '3', Directory = '5', Fifo = '6' };

  Ustar& file(const std::string& name, const std::string& content, unsigned mode = 0644) {
    return add(name, File, content, "", mode);
  }
  Ustar& directory(const std::string& name, unsigned mode = 0755) { return add(name, Directory, "", "", mode); }
  Ustar& symlink(const std::string& name, const std::string& target) {
    return add(name, SymLink, "", target, 0777);
  }
  Ustar& hard_link(const std::string& name, const std::string& target) {
    return add(name, HardLink, "", target, 0644);
  }
  Ustar& fifo(const std::string& name) { return add(name, Fifo, "", "", 0644); }
  Ustar& char_device(const std::string& name, unsigned major, unsigned minor) {
    add(name, CharDevice, "", "", 0666);
    // add() has just pushed a zero device for this member, so back() is its slot.
    devices_.back() = {major, minor};
    return *this;
  }

  // Writes the archive through gzip to `path`; false when gzip failed.
  bool write_gzipped(const std::filesystem::path& path) const {
    const std::filesystem::path raw = path.string() + ".tar";
    {
      // The inner block closes the stream, so all bytes are flushed before gzip opens the file.
      std::ofstream out(raw, std::ios::binary | std::ios::trunc);
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        out.write(header(e, devices_[i]).data(), 512);
        out.write(e.content.data(), static_cast<std::streamsize>(e.content.size()));
        // Content fills whole 512-byte blocks: 700 bytes need 512 - 188 = 324 more. The outer
        // modulo turns 512 into 0 for empty or exactly filled content.
        const std::size_t pad = (512 - e.content.size() % 512) % 512;
        out.write(std::string(pad, '\0').data(), static_cast<std::streamsize>(pad));
      }
      // Two zero blocks mark the end of a tar archive.
      out.write(std::string(1024, '\0').data(), 1024);
    }
    core::process::ChildCommand gzip("/usr/bin/gzip");
    gzip.args({"-c", raw.string()});
    auto out = gzip.output({}, core::process::OutputCapture{SIZE_MAX, SIZE_MAX, true});
    std::filesystem::remove(raw);
    // Returns before `path` is opened, so a failed gzip leaves any existing file there untouched.
    if (!out || out->exit_status != 0) return false;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << out->stdout;
    return true;
  }

 private:
  struct Entry {
    std::string name;
    Type type;
    std::string content;
    std::string link;
    unsigned mode;
  };
  struct Device {
    unsigned major = 0, minor = 0;
  };

  Ustar& add(const std::string& name, Type type, const std::string& content, const std::string& link,
             unsigned mode) {
    entries_.push_back({name, type, content, link, mode});
    devices_.push_back({});
    return *this;
  }

  // `value` in octal, zero-padded to width - 1 digits and NUL-ended.
  static void octal(char* field, std::size_t width, unsigned long long value) {
    field[width - 1] = '\0';
    // Fills from the right: 0644 in width 8 gives "0000644". Digits that do not fit are dropped
    // from the high end.
    for (std::size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
  }

  static std::string header(const Entry& e, const Device& d) {
    std::string h(512, '\0');
    char* p = h.data();
    // Bytes past 100 are cut; a name of exactly 100 has no NUL, which ustar allows.
    std::memcpy(p, e.name.data(), std::min<std::size_t>(e.name.size(), 100));
    octal(p + 100, 8, e.mode);
    octal(p + 108, 8, 0);
    octal(p + 116, 8, 0);
    octal(p + 124, 12, e.content.size());
    octal(p + 136, 12, 1700000000);
    // The checksum is defined with its own field counted as spaces, so this must precede the sum.
    std::memset(p + 148, ' ', 8);
    p[156] = e.type;
    std::memcpy(p + 157, e.link.data(), std::min<std::size_t>(e.link.size(), 100));
    // Six bytes include the literal's closing NUL, part of the magic.
    std::memcpy(p + 257, "ustar", 6);
    std::memcpy(p + 263, "00", 2);
    std::memcpy(p + 265, "root", 4);
    std::memcpy(p + 297, "root", 4);
    octal(p + 329, 8, d.major);
    octal(p + 337, 8, d.minor);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six digits always suffice, as 512 * 255 is 0377000. The NUL lands at 154 and the space
    // follows at 155.
    std::snprintf(p + 148, 8, "%06o", sum);
    p[155] = ' ';
    return h;
  }

  std::vector<Entry> entries_;
  // Parallel to entries_: add() grows both, and write_gzipped pairs them by index.
  std::vector<Device> devices_;
};

}  // namespace qorin::ops::backup::testing
