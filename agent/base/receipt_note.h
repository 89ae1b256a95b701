#pragma once
// What a session did that its receipt tells the computer's user: each kind
// once per session, files received and sent with their count. The channels
// (files, input, clipboard) report through a sink that the agent core binds
// to the session's receipt entry, so they need not know the receipt.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kelvo::agent {

enum class ReceiptNote : uint8_t {
  FileReceived,       // an upload finished
  FileSent,           // a download went out whole
  FolderMade,
  Renamed,
  Trashed,
  Zipped,
  InputUsed,          // keyboard or mouse input reached the desktop's injector
  ClipboardSent,      // this computer's clipboard went to the viewer
  ClipboardReceived,  // the viewer's clipboard was put on this computer
};
inline constexpr std::size_t kReceiptNoteKinds = 9;

// Tells the receipt of the session it was made for; empty: nobody listens.
using ReceiptNoteSink = std::function<void(ReceiptNote)>;

}  // namespace kelvo::agent
