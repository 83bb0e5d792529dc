// The vault's table of file types: uniform type identifiers with what they conform to, their file
// name extensions and their MIME types, and the three look-ups the file browser asks of it (an
// identifier for an extension or a MIME type, the preferred tag of an identifier, conformance).
//
// The table is fixed and part of the program, so a file is an image or a movie by the same rule on
// every machine, whatever MIME database the machine has. Extensions and MIME types compare without
// regard to ASCII case. The first extension and the first MIME type of an entry are its preferred
// ones; a MIME type or extension listed by several entries belongs to the first of them.
// Thread-safe (the table never changes).
#ifndef APP_FILE_TYPES_H_
#define APP_FILE_TYPES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kUTTypeItem[] = "public.item";
inline constexpr char kUTTypeData[] = "public.data";
inline constexpr char kUTTypeContent[] = "public.content";
inline constexpr char kUTTypeFolder[] = "public.folder";
inline constexpr char kUTTypeImage[] = "public.image";
inline constexpr char kUTTypeMovie[] = "public.movie";
inline constexpr char kUTTypeAudio[] = "public.audio";
inline constexpr char kUTTypeText[] = "public.text";
inline constexpr char kUTTypePDF[] = "com.adobe.pdf";
inline constexpr char kUTTypeArchive[] = "public.archive";

inline constexpr char kUTTagClassFilenameExtension[] = "public.filename-extension";
inline constexpr char kUTTagClassMIMEType[] = "public.mime-type";

struct UniformType {
  std::string_view identifier;
  // The identifiers this one conforms to directly (conformance is transitive).
  std::vector<std::string_view> conformsTo;
  std::vector<std::string_view> extensions;
  std::vector<std::string_view> mimeTypes;
};

// Every known type, in the table's order.
const std::vector<UniformType>& uniformTypeTable();

// The identifier for `tag` in `tagClass` (an extension without its dot, or a MIME type); when
// `conformingTo` is given, only identifiers conforming to it count. None for an unknown tag or
// class.
std::optional<std::string> UTTypeCreatePreferredIdentifierForTag(
    std::string_view tagClass, std::string_view tag,
    std::optional<std::string_view> conformingTo = std::nullopt);

// The preferred extension or MIME type of `identifier`; none when it has no tag of that class.
std::optional<std::string> UTTypeCopyPreferredTagWithClass(std::string_view identifier,
                                                           std::string_view tagClass);

// Whether `identifier` is `conformsTo` or conforms to it through the table. Identifiers not in the
// table conform only to themselves.
bool UTTypeConformsTo(std::string_view identifier, std::string_view conformsTo);

#endif  // APP_FILE_TYPES_H_
