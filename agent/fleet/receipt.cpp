#include "agent/fleet/receipt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>

#include "common/debug_text.h"
#include "common/env.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;

struct ReceiptEntry {
  std::chrono::system_clock::time_point started;
  ReceiptLines record;
};

struct ReceiptTable {
  std::mutex mutex;
  std::map<std::string, ReceiptEntry, std::less<>> entries;
};

ReceiptTable& table() {
  static ReceiptTable* t = new ReceiptTable();  // lives for the whole process
  return *t;
}

constexpr std::string_view kTimes = " \xC3\x97";  // " ×"

std::string without_controls(std::string text) {
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return text;
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs ("$HOME/..." or an absolute path).
std::optional<fs::path> xdg_documents(const fs::path& home) {
  fs::path config = home / ".config";
  if (auto v = env_var("XDG_CONFIG_HOME"); v && !v->empty() && v->front() == '/') config = *v;
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=\"";
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (value.starts_with("/")) return fs::path(value);
  }
  return std::nullopt;
}

}  // namespace

void receipt_begin(std::string_view session_key) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto& entry = t.entries[std::string(session_key)];
  entry.started = std::chrono::system_clock::now();
  entry.record = {};
}

void receipt_fold_line(std::vector<std::string>& lines, std::string line) {
  if (!lines.empty() && lines.back().starts_with(line)) {
    const std::string& last = lines.back();
    const auto at = last.rfind(kTimes);
    std::string_view tail = at == std::string::npos ? std::string_view(last) : std::string_view(last).substr(at + kTimes.size());
    uint64_t count = 2;
    uint32_t n = 0;
    if (!tail.empty() && tail.find_first_not_of("0123456789") == std::string_view::npos) {
      auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), n);
      if (ec == std::errc() && end == tail.data() + tail.size()) count = uint64_t(n) + 1;
    }
    lines.back() = line + std::string(kTimes) + std::to_string(count);
    return;
  }
  lines.push_back(std::move(line));
}

void receipt_add_line(ReceiptLines& record, std::string line) {
  if (line.size() > kMaxReceiptLineBytes) line = clip_wire_text(line, kMaxReceiptLineBytes);
  // Once lines are only counted, a repeat is counted too: folding it into
  // the last kept line would put it before the actions that were dropped.
  if (record.more == 0 && !record.lines.empty() && record.lines.back().starts_with(line)) {
    receipt_fold_line(record.lines, std::move(line));
  } else if (record.more == 0 && record.lines.size() < kMaxReceiptLines) {
    record.lines.push_back(std::move(line));
  } else {
    ++record.more;
  }
}

void receipt_append(std::string_view session_key, std::string line) {
  line = without_controls(std::move(line));
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(session_key);
  if (it == t.entries.end()) return;
  receipt_add_line(it->second.record, std::move(line));
}

void receipt_append_text(std::string_view session_key, std::string_view text) {
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    if (t.entries.find(session_key) == t.entries.end()) return;
  }
  receipt_append(session_key, std::string(text));
}

std::string receipt_note_line(ReceiptNote note, std::uint64_t count) {
  const auto files = [count](std::string_view direction) {
    return "Copied " + std::to_string(count) + (count == 1 ? " file " : " files ") + std::string(direction) +
           " this computer.";
  };
  switch (note) {
    case ReceiptNote::FileReceived:
      return files("to");
    case ReceiptNote::FileSent:
      return files("from");
    case ReceiptNote::FolderMade:
      return "Made new folders on this computer.";
    case ReceiptNote::Renamed:
      return "Renamed files or folders on this computer.";
    case ReceiptNote::Trashed:
      return "Moved files or folders on this computer to the Trash.";
    case ReceiptNote::Zipped:
      return "Zipped files or folders on this computer.";
    case ReceiptNote::InputUsed:
      return "Used this keyboard and mouse.";
    case ReceiptNote::ClipboardSent:
      return "Copied this computer's clipboard to their computer.";
    case ReceiptNote::ClipboardReceived:
      return "Copied their clipboard to this computer.";
  }
  return {};
}

void receipt_add_note(ReceiptLines& record, ReceiptNote note) {
  ReceiptNoteMark& mark = record.notes[static_cast<std::size_t>(note)];
  ++mark.count;
  if (mark.count > 1) {
    // The kind's one line stays where it was first added; only a count in
    // it changes.
    if (mark.line < record.lines.size()) record.lines[mark.line] = receipt_note_line(note, mark.count);
    return;
  }
  if (record.more == 0 && record.lines.size() < kMaxReceiptLines) {
    mark.line = record.lines.size();
    record.lines.push_back(receipt_note_line(note, 1));
  } else {
    ++record.more;
  }
}

void receipt_note(std::string_view session_key, ReceiptNote note) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.entries.find(session_key);
  if (it == t.entries.end()) return;
  receipt_add_note(it->second.record, note);
}

std::string receipt_duration_text(std::chrono::seconds elapsed) {
  const auto secs = std::max<int64_t>(0, elapsed.count());
  if (secs / 60 >= 1) return std::to_string(secs / 60) + " min";
  return std::to_string(secs) + " sec";
}

std::string_view receipt_header() {
  return "What happened on this computer, written by Kelvo as it happened.\n"
         "\n"
         "This file is yours and lives only on this machine. It lists what was\n"
         "done during each remote session \xE2\x80\x94 never what was seen or typed.\n";
}

std::string receipt_paragraph(std::chrono::seconds elapsed, const ReceiptLines& record) {
  std::string out = "\n(time unknown)\n  Someone connected to this computer for " + receipt_duration_text(elapsed) + ".\n";
  if (record.lines.empty()) out += "  They viewed the screen. Nothing was changed, copied or moved.\n";
  for (const auto& line : record.lines) out += "  " + line + "\n";
  if (record.more > 0) out += "  \xE2\x80\xA6 and " + std::to_string(record.more) + " more actions\n";
  return out;
}

fs::path receipt_file_path() {
  fs::path base = "/";
  if (auto home = env_var("HOME")) {
    base = *home;
  } else if (auto profile = env_var("USERPROFILE")) {
    base = *profile;
  }
  std::error_code ec;
  if (auto docs = xdg_documents(base); docs && fs::is_directory(*docs, ec)) return *docs / kReceiptFileName;
  if (fs::is_directory(base / "Documents", ec)) return base / "Documents" / kReceiptFileName;
  return base / kReceiptFileName;
}

namespace {
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void append_receipt_paragraph(const fs::path& file, std::string_view paragraph) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // The lock spans the size check and the writes, so two sessions (or two
  // agents) finishing together never both write the header.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0) write_all(fd, receipt_header());
  write_all(fd, paragraph);
  ::close(fd);
}

namespace {
void write_entry(const ReceiptEntry& entry) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - entry.started);
  append_receipt_paragraph(receipt_file_path(), receipt_paragraph(elapsed, entry.record));
}
}  // namespace

void receipt_finish(std::string_view session_key) {
  ReceiptEntry entry;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(session_key);
    if (it == t.entries.end()) return;
    entry = std::move(it->second);
    t.entries.erase(it);
  }
  write_entry(entry);
}

std::size_t receipt_finish_all() {
  std::vector<ReceiptEntry> open;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    for (auto& [key, entry] : t.entries) open.push_back(std::move(entry));
    t.entries.clear();
  }
  std::stable_sort(open.begin(), open.end(),
                   [](const ReceiptEntry& a, const ReceiptEntry& b) { return a.started < b.started; });
  for (const auto& entry : open) write_entry(entry);
  return open.size();
}

}  // namespace kelvo::agent
