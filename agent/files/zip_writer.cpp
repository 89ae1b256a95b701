#include "agent/files/zip_writer.h"

#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/files/unique_fd.h"
#include "common/file_io.h"

namespace kelvo::agent {

// The descriptor behind minizip's file callbacks, with the last error seen.
struct ZipWriter::Stream {
  UniqueFd fd;
  int error = 0;
};

namespace {


// Entries at or above this size need ZIP64; the margin covers a file that
// grows a little while it is read.
constexpr uint64_t kZip64From = 0xFFFF0000ull;

voidpf stream_open(voidpf opaque, const void*, int) { return opaque; }

uLong stream_write(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<ZipWriter::Stream*>(stream);
  const auto* bytes = static_cast<const uint8_t*>(buf);
  uLong done = 0;
  while (done < size) {
    const ssize_t n = ::write(s->fd.get(), bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      s->error = errno;
      break;
    }
    done += static_cast<uLong>(n);
  }
  return done;
}

uLong stream_read(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<ZipWriter::Stream*>(stream);
  for (;;) {
    const ssize_t n = ::read(s->fd.get(), buf, size);
    if (n >= 0) return static_cast<uLong>(n);
    if (errno == EINTR) continue;
    s->error = errno;
    return 0;
  }
}

ZPOS64_T stream_tell(voidpf, voidpf stream) {
  auto* s = static_cast<ZipWriter::Stream*>(stream);
  const off_t at = ::lseek(s->fd.get(), 0, SEEK_CUR);
  if (at < 0) {
    s->error = errno;
    return static_cast<ZPOS64_T>(-1);
  }
  return static_cast<ZPOS64_T>(at);
}

long stream_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<ZipWriter::Stream*>(stream);
  int whence = SEEK_SET;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
  if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
  if (::lseek(s->fd.get(), static_cast<off_t>(offset), whence) < 0) {
    s->error = errno;
    return -1;
  }
  return 0;
}

// The descriptor stays open until the writer goes.
int stream_close(voidpf, voidpf) { return 0; }

int stream_error(voidpf, voidpf stream) { return static_cast<ZipWriter::Stream*>(stream)->error; }

zip_fileinfo entry_info() {
  zip_fileinfo info;
  std::memset(&info, 0, sizeof info);
  info.tmz_date.tm_mday = 1;
  info.tmz_date.tm_mon = 0;
  info.tmz_date.tm_year = 1980;
  return info;
}

}  // namespace

Result<std::unique_ptr<ZipWriter>> ZipWriter::open(int fd) {
  std::unique_ptr<ZipWriter> writer(new ZipWriter());
  writer->stream_ = std::make_unique<Stream>();
  writer->stream_->fd.reset(fd);
  zlib_filefunc64_def functions;
  functions.zopen64_file = stream_open;
  functions.zread_file = stream_read;
  functions.zwrite_file = stream_write;
  functions.ztell64_file = stream_tell;
  functions.zseek64_file = stream_seek;
  functions.zclose_file = stream_close;
  functions.zerror_file = stream_error;
  functions.opaque = writer->stream_.get();
  writer->zip_ = zipOpen2_64("archive", APPEND_STATUS_CREATE, nullptr, &functions);
  if (!writer->zip_) return make_error("could not start the zip archive");
  return writer;
}

ZipWriter::~ZipWriter() {
  // An archive that was never finished is left as it is; its file is the
  // caller's to remove.
  if (zip_) zipClose(static_cast<zipFile>(zip_), nullptr);
}

namespace {

Error writer_error(const char* what, int code, int os_error) {
  if (os_error != 0) return make_error("zip writer could not {}: {}", what, os_error_text(os_error));
  return make_error("zip writer could not {} (error {})", what, code);
}

}  // namespace

Result<void> ZipWriter::add_directory(const std::string& name) {
  if (auto begun = begin_file(name, 0); !begun) return begun;
  return end_file();
}

Result<void> ZipWriter::begin_file(const std::string& name, uint64_t expected_size) {
  if (!zip_) return make_error("zip archive already finished");
  const zip_fileinfo info = entry_info();
  const int zip64 = expected_size >= kZip64From ? 1 : 0;
  const int rc = zipOpenNewFileInZip64(static_cast<zipFile>(zip_), name.c_str(), &info, nullptr, 0, nullptr, 0,
                                       nullptr, Z_DEFLATED, 6, zip64);
  if (rc != ZIP_OK) return writer_error("add an entry", rc, stream_->error);
  entry_open_ = true;
  return success();
}

Result<void> ZipWriter::write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // minizip takes an unsigned int per call.
    const size_t part = std::min<size_t>(data.size(), 1u << 30);
    const int rc = zipWriteInFileInZip(static_cast<zipFile>(zip_), data.data(), static_cast<unsigned>(part));
    if (rc != ZIP_OK) return writer_error("write an entry", rc, stream_->error);
    data = data.subspan(part);
  }
  return success();
}

Result<void> ZipWriter::end_file() {
  entry_open_ = false;
  const int rc = zipCloseFileInZip(static_cast<zipFile>(zip_));
  if (rc != ZIP_OK) return writer_error("close an entry", rc, stream_->error);
  return success();
}

Result<void> ZipWriter::finish() {
  if (!zip_) return make_error("zip archive already finished");
  const int rc = zipClose(static_cast<zipFile>(std::exchange(zip_, nullptr)), nullptr);
  if (rc != ZIP_OK) return writer_error("finish the archive", rc, stream_->error);
  return success();
}

}  // namespace kelvo::agent
