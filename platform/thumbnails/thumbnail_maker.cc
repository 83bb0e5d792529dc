/*
 * Turns a file, or bytes already in memory, into a small JPEG or PNG that fits a square box. The
 * format is sniffed from the first 1024 bytes. decode picks a decoder for that format and fits the
 * picture to the box, and encode re-encodes the bitmap. makeThumbnail takes one of three paths
 * after checking that the box is in range and the path is a regular file. Videos go by path to the
 * child-process frame grabber, PDFs are rendered from the descriptor already open, and other
 * pictures are read whole after a size check. Both entry points check the box first and share
 * decode and encode.
 */
#include "platform/thumbnails/thumbnail_maker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/thumbnails/pdf_renderer.h"
#include "platform/thumbnails/scoped_fd.h"
#include "platform/thumbnails/video_frame.h"

namespace platform::thumbnails {

namespace {

// Width and height come from the decoded bitmap, not the source. `source` keeps the sniffed
// format, so a video thumbnail reports kVideo even though its frame arrived as a PNG. The same
// hasAlpha test picks both the encoder and the MIME type, so the bytes and the type always agree:
// PNG with transparency, JPEG without.
absl::StatusOr<Thumbnail> encode(const Bitmap& bitmap, ImageFormat source) {
  Thumbnail t;
  t.width = bitmap.width;
  t.height = bitmap.height;
  t.source = source;
  absl::StatusOr<std::string> data = bitmap.hasAlpha() ? encodePng(bitmap) : encodeJpeg(bitmap);
  if (!data.ok()) return data.status();
  t.data = *std::move(data);
  t.mimeType = bitmap.hasAlpha() ? "image/png" : "image/jpeg";
  return t;
}

// kVideo has no case that decodes, because a video needs a file path for the child. So
// makeThumbnailFromData gives the same Unimplemented error for videos as for unknown bytes, with
// the format's name in the message.
absl::StatusOr<Bitmap> decode(std::string_view data, ImageFormat format, int box) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  switch (format) {
    case ImageFormat::kJpeg:
      return decodeJpegThumbnail(bytes, data.size(), box);
    case ImageFormat::kPng:
    case ImageFormat::kGif:
    case ImageFormat::kBmp:
      return decodeImageThumbnail(bytes, data.size(), box);
    case ImageFormat::kPdf:
      return renderPdfFirstPage(data, box);
    case ImageFormat::kVideo:
    case ImageFormat::kUnknown:
      break;
  }
  return absl::UnimplementedError(absl::StrCat("no thumbnails for ", name(format), " files"));
}

// One read may return fewer bytes than asked, so it loops, and a read cut by a signal is retried.
// An early end of file is not an error: `out` is shrunk to what was read, so a file that shrank
// since fstat yields shorter data for the decoder. A size of 0 leaves `out` empty.
absl::Status readFully(int fd, std::string& out, size_t size) {
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out.data() + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return absl::InternalError(absl::StrCat("read: ", std::strerror(errno)));
    }
    if (n == 0) break;  // shorter than it was a moment ago
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return absl::OkStatus();
}

// Both ends are inclusive: 1 and 4096 pass, while 0, a negative box and 4097 give InvalidArgument
// before any file is touched.
absl::Status checkBox(int box) {
  if (box <= 0 || box > kMaxThumbnailBox) {
    return absl::InvalidArgumentError(
        absl::StrCat("thumbnail size out of range (1 to ", kMaxThumbnailBox, " pixels)"));
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<Thumbnail> makeThumbnailFromData(std::string_view data, int box) {
  if (absl::Status s = checkBox(box); !s.ok()) return s;
  // Only the first 1024 bytes are sniffed, the same amount makeThumbnail reads from a file, so
  // both entry points classify the same bytes alike. substr takes all of a shorter input.
  const ImageFormat format = sniffFormat(data.substr(0, 1024));
  absl::StatusOr<Bitmap> bitmap = decode(data, format, box);
  if (!bitmap.ok()) return bitmap.status();
  return encode(*bitmap, format);
}

absl::StatusOr<Thumbnail> makeThumbnail(const std::filesystem::path& file, int box) {
  if (absl::Status s = checkBox(box); !s.ok()) return s;
  // Non-blocking, so that a FIFO put in place of a file cannot hold the thread.
  Fd in{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  // Any failure to open is reported as NotFound, whatever errno says. This includes a link whose
  // target is missing, because open follows links.
  if (in.fd < 0) {
    return absl::NotFoundError(
        absl::StrCat("cannot open ", file.string(), ": ", std::strerror(errno)));
  }
  struct stat st {};
  // fstat runs on the open descriptor, not the path, so the type and size checked are those of the
  // very file that is read later. After the regular-file check the non-blocking flag is cleared,
  // so later reads wait for data normally.
  if (::fstat(in.fd, &st) != 0) {
    return absl::InternalError(absl::StrCat("stat: ", std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return absl::InvalidArgumentError("not a regular file");
  ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);

  std::string head;
  // A file shorter than 1024 bytes gives a shorter head, and an empty file gives an empty one; the
  // table test expects that to end as Unimplemented.
  if (absl::Status s = readFully(in.fd, head, 1024); !s.ok()) return s;
  const ImageFormat format = sniffFormat(head);
  // The child opens the video itself by path, and videoFramePng refuses relative paths, so the
  // path is made absolute here. The PNG it prints is decoded again with the same box before
  // encoding.
  if (format == ImageFormat::kVideo) {
    VideoFrameOptions options;
    options.box = box;
    absl::StatusOr<std::string> png =
        videoFramePng(std::filesystem::absolute(file).lexically_normal(), options);
    if (!png.ok()) return png.status();
    absl::StatusOr<Bitmap> frame =
        decodeImageThumbnail(reinterpret_cast<const uint8_t*>(png->data()), png->size(), box);
    if (!frame.ok()) return frame.status();
    return encode(*frame, format);
  }
  if (format == ImageFormat::kUnknown) {
    return absl::UnimplementedError("no thumbnails for this kind of file");
  }
  if (format == ImageFormat::kPdf) {
    // The bound is inclusive: a PDF of exactly 1 GiB is opened and one byte more is refused. `>>
    // 30` turns the byte bound into the 1 shown in the message.
    if (st.st_size > kMaxPdfFileSize) {
      return absl::ResourceExhaustedError(
          absl::StrCat("the PDF is too large to make a thumbnail of (more than ",
                       kMaxPdfFileSize >> 30, " GiB)"));
    }
    // The file already opened, so that what is drawn is what was checked above.
    absl::StatusOr<Bitmap> page =
        renderPdfFileFirstPage(absl::StrCat("/proc/self/fd/", in.fd), box);
    if (!page.ok()) return page.status();
    return encode(*page, format);
  }
  // Exactly kMaxDecodedFileSize is accepted. `>> 20` gives the 256 in the message.
  if (st.st_size > kMaxDecodedFileSize) {
    return absl::ResourceExhaustedError(
        absl::StrCat("the file is too large to make a thumbnail of (more than ",
                     kMaxDecodedFileSize >> 20, " MiB)"));
  }
  std::string data;
  // Reading the head moved the file offset forward by up to 1024 bytes, so the offset is set back
  // to 0 before the whole file is read.
  if (::lseek(in.fd, 0, SEEK_SET) != 0) {
    return absl::InternalError(absl::StrCat("seek: ", std::strerror(errno)));
  }
  if (absl::Status s = readFully(in.fd, data, static_cast<size_t>(st.st_size)); !s.ok()) return s;
  absl::StatusOr<Bitmap> bitmap = decode(data, format, box);
  if (!bitmap.ok()) return bitmap.status();
  return encode(*bitmap, format);
}

}  // namespace platform::thumbnails
