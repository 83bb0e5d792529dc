/*
 * Maps uniform type identifiers to filename extensions and MIME types, and answers whether one
 * type conforms to another, using a fixed built-in table. makeTable builds the entries once, and
 * uniformTypeTable keeps them for the life of the process. Every lookup is a linear scan of that
 * table in its written order. Tag-to-identifier lookups return the first matching entry, and
 * identifier-to-tag lookups return the first tag listed. Conformance follows each entry's parent
 * identifiers recursively.
 */
#include "app/file_types.h"

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"

namespace {

// Each entry lists its identifier, parent identifiers, extensions and then MIME types. The first
// extension and first MIME type in an entry are its preferred tags, and where two entries share a
// tag, the earlier entry wins a tag lookup. Parents are resolved by name at query time, so an
// entry may name a parent defined further down, as public.svg-image does with public.text.
std::vector<UniformType> makeTable() {
  // Base types first, then concrete ones grouped by what they are.
  return {
      {"public.item", {}, {}, {}},
      {"public.content", {}, {}, {}},
      {"public.data", {"public.item"}, {}, {"application/octet-stream"}},
      {"public.directory", {"public.item"}, {}, {}},
      {"public.folder", {"public.directory"}, {}, {}},
      {"public.symlink", {"public.item"}, {}, {}},
      {"public.composite-content", {"public.content"}, {}, {}},
      {"public.archive", {"public.data"}, {}, {}},

      // Pictures.
      {"public.image", {"public.data", "public.content"}, {}, {}},
      {"public.jpeg", {"public.image"}, {"jpeg", "jpg", "jpe"}, {"image/jpeg", "image/jpg"}},
      {"public.png", {"public.image"}, {"png"}, {"image/png"}},
      {"com.compuserve.gif", {"public.image"}, {"gif"}, {"image/gif"}},
      {"com.microsoft.bmp", {"public.image"}, {"bmp", "dib"}, {"image/bmp", "image/x-bmp"}},
      {"public.tiff", {"public.image"}, {"tiff", "tif"}, {"image/tiff"}},
      {"public.heif-standard", {"public.image"}, {}, {}},
      {"public.heic", {"public.heif-standard"}, {"heic"}, {"image/heic"}},
      {"public.heif", {"public.heif-standard"}, {"heif"}, {"image/heif"}},
      {"public.avif", {"public.image"}, {"avif"}, {"image/avif"}},
      {"org.webmproject.webp", {"public.image"}, {"webp"}, {"image/webp"}},
      {"com.microsoft.ico", {"public.image"}, {"ico"}, {"image/vnd.microsoft.icon"}},
      {"public.svg-image", {"public.image", "public.text"}, {"svg"}, {"image/svg+xml"}},
      {"com.adobe.photoshop-image", {"public.image"}, {"psd"}, {"image/vnd.adobe.photoshop"}},
      {"public.camera-raw-image", {"public.image"}, {"dng", "cr2", "nef", "arw"}, {}},

      // Movies and sound.
      {"public.audiovisual-content", {"public.data", "public.content"}, {}, {}},
      {"public.movie", {"public.audiovisual-content"}, {}, {}},
      {"public.video", {"public.movie"}, {}, {}},
      {"com.apple.quicktime-movie", {"public.movie"}, {"mov", "qt"}, {"video/quicktime"}},
      {"public.mpeg-4", {"public.movie"}, {"mp4", "mpeg4"}, {"video/mp4"}},
      {"com.apple.m4v-video", {"public.movie"}, {"m4v"}, {"video/x-m4v"}},
      {"public.3gpp", {"public.movie"}, {"3gp", "3gpp"}, {"video/3gpp"}},
      {"public.3gpp2", {"public.movie"}, {"3g2", "3gp2"}, {"video/3gpp2"}},
      {"public.avi", {"public.movie"}, {"avi", "vfw"}, {"video/avi", "video/x-msvideo"}},
      {"public.mpeg", {"public.movie"}, {"mpg", "mpeg", "mpe", "m75", "m15"}, {"video/mpeg"}},
      {"public.mpeg-2-transport-stream", {"public.movie"}, {"m2ts", "mts", "ts"}, {"video/mp2t"}},
      {"org.matroska.mkv", {"public.movie"}, {"mkv"}, {"video/x-matroska"}},
      {"org.webmproject.webm", {"public.movie"}, {"webm"}, {"video/webm"}},
      {"com.microsoft.windows-media-wmv", {"public.movie"}, {"wmv"}, {"video/x-ms-wmv"}},
      {"com.adobe.flash.video", {"public.movie"}, {"flv"}, {"video/x-flv"}},
      {"public.audio", {"public.audiovisual-content"}, {}, {}},
      {"public.mp3", {"public.audio"}, {"mp3"}, {"audio/mpeg", "audio/mp3"}},
      {"public.mpeg-4-audio", {"public.audio"}, {"m4a"}, {"audio/mp4", "audio/x-m4a"}},
      {"public.aac-audio", {"public.audio"}, {"aac"}, {"audio/aac"}},
      {"com.microsoft.waveform-audio",
       {"public.audio"},
       {"wav", "wave"},
       {"audio/wav", "audio/x-wav", "audio/vnd.wave"}},
      {"public.aiff-audio", {"public.audio"}, {"aiff", "aif"}, {"audio/aiff", "audio/x-aiff"}},
      {"org.xiph.flac", {"public.audio"}, {"flac"}, {"audio/flac"}},
      {"org.xiph.ogg-audio", {"public.audio"}, {"ogg", "oga"}, {"audio/ogg"}},

      // Documents.
      {"com.adobe.pdf", {"public.data", "public.composite-content"}, {"pdf"}, {"application/pdf"}},
      {"public.text", {"public.data", "public.content"}, {}, {}},
      {"public.plain-text", {"public.text"}, {"txt", "text"}, {"text/plain"}},
      {"public.html", {"public.text"}, {"html", "htm"}, {"text/html"}},
      {"public.xml", {"public.text"}, {"xml"}, {"application/xml", "text/xml"}},
      {"public.json", {"public.text"}, {"json"}, {"application/json"}},
      {"public.comma-separated-values-text", {"public.text"}, {"csv"}, {"text/csv"}},
      {"public.rtf", {"public.text"}, {"rtf"}, {"text/rtf", "application/rtf"}},
      {"net.daringfireball.markdown", {"public.plain-text"}, {"md", "markdown"}, {"text/markdown"}},
      {"com.microsoft.word.doc",
       {"public.data", "public.composite-content"},
       {"doc"},
       {"application/msword"}},
      {"org.openxmlformats.wordprocessingml.document",
       {"public.data", "public.composite-content"},
       {"docx"},
       {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
      {"com.microsoft.excel.xls",
       {"public.data", "public.composite-content"},
       {"xls"},
       {"application/vnd.ms-excel"}},
      {"org.openxmlformats.spreadsheetml.sheet",
       {"public.data", "public.composite-content"},
       {"xlsx"},
       {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
      {"com.microsoft.powerpoint.ppt",
       {"public.data", "public.composite-content"},
       {"ppt"},
       {"application/vnd.ms-powerpoint"}},
      {"org.openxmlformats.presentationml.presentation",
       {"public.data", "public.composite-content"},
       {"pptx"},
       {"application/vnd.openxmlformats-officedocument.presentationml.presentation"}},

      // Archives.
      {"public.zip-archive", {"public.archive"}, {"zip"}, {"application/zip"}},
      {"org.gnu.gnu-zip-archive", {"public.archive"}, {"gz", "gzip"}, {"application/gzip"}},
      {"public.tar-archive", {"public.archive"}, {"tar"}, {"application/x-tar"}},
      {"org.7-zip.7-zip-archive", {"public.archive"}, {"7z"}, {"application/x-7z-compressed"}},
  };
}

// Compares exactly and case-sensitively over the whole table. It returns a pointer into the shared
// table, which stays valid because that table is never destroyed, or null when no entry has this
// identifier.
const UniformType* find(std::string_view identifier) {
  for (const UniformType& t : uniformTypeTable()) {
    if (t.identifier == identifier) return &t;
  }
  return nullptr;
}

// Walks up the parent lists depth-first. Equality is checked before lookup, so any identifier
// conforms to itself even if it is not in the table, while an unknown identifier that differs from
// the target gives false. Example: public.jpeg against public.item goes to public.image at depth
// 1, then to public.data at depth 2, which lists public.item, so the result is true.
bool conforms(std::string_view identifier, std::string_view target, int depth) {
  if (identifier == target) return true;
  // The table is a small acyclic graph; the depth bound only guards against a future mistake.
  if (depth > 16) return false;
  const UniformType* t = find(identifier);
  if (!t) return false;
  for (std::string_view parent : t->conformsTo) {
    // Returns on the first parent path that reaches the target; types with two parents, such as
    // public.image, try them in listed order.
    if (conforms(parent, target, depth + 1)) return true;
  }
  return false;
}

}  // namespace

// The vector is allocated on the first call and never freed, so references handed out stay valid
// even while static objects are torn down at exit. The function-local static is initialised
// exactly once, even if several threads make the first call together.
const std::vector<UniformType>& uniformTypeTable() {
  static const auto* table = new std::vector<UniformType>(makeTable());
  return *table;
}

std::optional<std::string> UTTypeCreatePreferredIdentifierForTag(
    std::string_view tagClass, std::string_view tag, std::optional<std::string_view> conformingTo) {
  // Only the extension and MIME tag classes are accepted; any other class, or an empty tag, gives
  // no identifier.
  const bool byExtension = tagClass == kUTTagClassFilenameExtension;
  if (!byExtension && tagClass != kUTTagClassMIMEType) return std::nullopt;
  if (tag.empty()) return std::nullopt;
  // Tags are rewrapped as absl::string_view from data and size so the case-insensitive comparison
  // works on the same bytes.
  const absl::string_view wanted(tag.data(), tag.size());
  for (const UniformType& t : uniformTypeTable()) {
    const auto& tags = byExtension ? t.extensions : t.mimeTypes;
    for (std::string_view candidate : tags) {
      // Matching ignores ASCII case, so "JPG" finds public.jpeg.
      if (absl::EqualsIgnoreCase(absl::string_view(candidate.data(), candidate.size()), wanted)) {
        // A type that matches the tag but falls outside conformingTo only ends the search within
        // this entry. The outer scan continues, so a later entry sharing the tag could still be
        // returned. Example: "jpg" with conformingTo public.text rejects public.jpeg, and since no
        // other entry lists jpg, the call ends with no result.
        if (conformingTo && !conforms(t.identifier, *conformingTo, 0)) break;
        return std::string(t.identifier);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> UTTypeCopyPreferredTagWithClass(std::string_view identifier,
                                                           std::string_view tagClass) {
  // Identifier lookup is exact and case-sensitive, unlike the tag matching above. Example:
  // public.jpeg with the extension class gives "jpeg", and with the MIME class gives "image/jpeg".
  // An abstract type such as public.image has no tags and gives no result, as does an unrecognised
  // tag class.
  const UniformType* t = find(identifier);
  if (!t) return std::nullopt;
  const auto* tags = tagClass == kUTTagClassFilenameExtension ? &t->extensions
                     : tagClass == kUTTagClassMIMEType        ? &t->mimeTypes
                                                              : nullptr;
  if (!tags || tags->empty()) return std::nullopt;
  return std::string(tags->front());
}

bool UTTypeConformsTo(std::string_view identifier, std::string_view conformsTo) {
  // Starts the recursion at depth 0, so the depth bound in conforms counts parent steps from this
  // identifier.
  return conforms(identifier, conformsTo, 0);
}
