#pragma once
// The session receipt: a plain-text account, for the computer's own user, of
// each remote session (that someone connected, for how long, and what the
// session changed). Entries live in one process-wide table while sessions
// run; receipt_finish appends the session's paragraph to the receipt file.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/receipt_note.h"

namespace kelvo::agent {

inline constexpr std::string_view kReceiptFileName = "Kelvo \xE2\x80\x94 what happened on this Mac.txt";

// What one session may hold and write: lines past the cap are only counted
// (one closing line says how many), and each line is cut to a bounded
// length, so a viewer or the service cannot grow memory or the user's file
// without end.
inline constexpr std::size_t kMaxReceiptLines = 200;
inline constexpr std::size_t kMaxReceiptLineBytes = 512;

// Where a noted kind's line stands among the lines, and how often it was
// noted.
struct ReceiptNoteMark {
  std::uint64_t count = 0;
  std::size_t line = SIZE_MAX;  // SIZE_MAX: past the cap, only counted in `more`
};

// A session's recorded lines, oldest first, and how many came past the cap.
struct ReceiptLines {
  std::vector<std::string> lines;
  std::uint64_t more = 0;
  std::array<ReceiptNoteMark, kReceiptNoteKinds> notes{};
};

// Creates or restarts the entry of a session key (the first eight characters
// of the session id).
void receipt_begin(std::string_view session_key);
// Adds a line (folding a repeat of the last line into " ×n"); nothing when
// the session has no entry. Control characters become blanks, so outside
// text cannot add lines of its own to the file.
void receipt_append(std::string_view session_key, std::string line);
void receipt_append_text(std::string_view session_key, std::string_view text);
// Adds the note's line the first time the session notes its kind; later
// notes of the kind only raise the count that files received and sent show
// in their line, which keeps its place. Nothing without an entry.
void receipt_note(std::string_view session_key, ReceiptNote note);
// Removes the entry and appends its paragraph to the receipt file; nothing
// without an entry. File failures are silent.
void receipt_finish(std::string_view session_key);
// Finishes every entry still open, oldest first (the agent is stopping:
// unfinished entries would otherwise be lost). Returns how many there were.
std::size_t receipt_finish_all();

// The receipt file: HOME, else USERPROFILE, else "/", and its "Documents"
// subfolder when that is a folder.
std::filesystem::path receipt_file_path();

// The pieces, for tests.
std::string receipt_duration_text(std::chrono::seconds elapsed);
void receipt_fold_line(std::vector<std::string>& lines, std::string line);
// Folds or adds `line` under the caps (a line that control characters were
// already taken out of).
void receipt_add_line(ReceiptLines& record, std::string line);
// The note's line for `count` notes of its kind.
std::string receipt_note_line(ReceiptNote note, std::uint64_t count);
// receipt_note's change to a record, under the caps.
void receipt_add_note(ReceiptLines& record, ReceiptNote note);
std::string receipt_paragraph(std::chrono::seconds elapsed, const ReceiptLines& record);
std::string_view receipt_header();
// Appends `paragraph`, with the header first when the file is empty; one
// lock on the file covers the size check and both writes.
void append_receipt_paragraph(const std::filesystem::path& file, std::string_view paragraph);

}  // namespace kelvo::agent
