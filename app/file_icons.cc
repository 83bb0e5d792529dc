// The document icons, drawn in code: a page with a folded corner and a mark per kind of file, or a
// folder. Shapes are tested at 4 x 4 points per pixel, which is all the smoothing icons this size
// need.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "app/file.h"
#include "app/file_types.h"
#include "app/url_extension.h"
#include "platform/thumbnails/image_codec.h"

namespace {

using platform::uikit::UIImage;

// Straight, not premultiplied, colour channels in [0, 1]; alpha defaults to opaque.
struct Rgba {
  double r, g, b, a = 1;
};

// Splits 0xRRGGBB into channels: 0xFF9F0A gives r = 1, g = 159/255 ≈ 0.62, b = 10/255 ≈ 0.04.
Rgba hex(uint32_t rgb) {
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0};
}

// A shape: a test of points and the box that holds every point it accepts.
struct Shape {
  // Bounding box in unit coordinates; fill visits only pixels inside it, so anything contains
  // accepts outside the box is never drawn.
  double x0, y0, x1, y1;
  std::function<bool(double x, double y)> contains;
};

// Each point is clamped to the inner rectangle shrunk by r and accepted if within r of that
// clamped point, which rounds only the corners. With x0 = 0.18 and r = 0.06, x = 0.19 is measured
// from 0.24.
Shape roundRect(double x0, double y0, double x1, double y1, double r) {
  return {x0, y0, x1, y1, [=](double x, double y) {
            if (x < x0 || x > x1 || y < y0 || y > y1) return false;
            const double cx = x < x0 + r ? x0 + r : x > x1 - r ? x1 - r : x;
            const double cy = y < y0 + r ? y0 + r : y > y1 - r ? y1 - r : y;
            return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
          }};
}

Shape circle(double cx, double cy, double r) {
  return {cx - r, cy - r, cx + r, cy + r,
          [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; }};
}

// A point is inside when it lies on the same side of all three edges, or on an edge, whichever way
// the vertices wind.
Shape triangle(double ax, double ay, double bx, double by, double cx, double cy) {
  return {std::min({ax, bx, cx}), std::min({ay, by, cy}), std::max({ax, bx, cx}),
          std::max({ay, by, cy}), [=](double x, double y) {
            auto side = [](double px, double py, double qx, double qy, double x, double y) {
              return (qx - px) * (y - py) - (qy - py) * (x - px);
            };
            const double d1 = side(ax, ay, bx, by, x, y);
            const double d2 = side(bx, by, cx, cy, x, y);
            const double d3 = side(cx, cy, ax, ay, x, y);
            const bool neg = d1 < 0 || d2 < 0 || d3 < 0;
            const bool pos = d1 > 0 || d2 > 0 || d3 > 0;
            // Being strictly left of one edge and right of another puts the point outside.
            return !(neg && pos);
          }};
}

// Premultiplied RGBA in [0, 1]; coordinates of shapes run from 0 to 1 across the square.
class Canvas {
 public:
  // One premultiplied colour per pixel, row by row, all starting transparent black.
  explicit Canvas(int size) : size_(size), px_(static_cast<size_t>(size) * size) {}

  void fill(const Shape& shape, const Rgba& colour) {
    constexpr int kSamples = 4;
    // first truncates and last rounds up, both clamped to the canvas, so partly covered edge
    // pixels are still sampled.
    auto first = [this](double v) { return std::clamp(static_cast<int>(v * size_), 0, size_); };
    auto last = [this](double v) {
      return std::clamp(static_cast<int>(std::ceil(v * size_)), 0, size_);
    };
    for (int py = first(shape.y0); py < last(shape.y1); ++py) {
      for (int px = first(shape.x0); px < last(shape.x1); ++px) {
        int inside = 0;
        for (int sy = 0; sy < kSamples; ++sy) {
          for (int sx = 0; sx < kSamples; ++sx) {
            // The samples sit at the centres of a 4 x 4 grid inside each pixel.
            const double x = (px + (sx + 0.5) / kSamples) / size_;
            const double y = (py + (sy + 0.5) / kSamples) / size_;
            if (shape.contains(x, y)) ++inside;
          }
        }
        if (!inside) continue;
        // Coverage scales alpha: 6 of 16 samples inside with an opaque colour gives a = 0.375.
        const double a = colour.a * inside / (kSamples * kSamples);
        auto& d = px_[static_cast<size_t>(py) * size_ + px];
        // Source-over on premultiplied values: the result is colour × a plus old × (1 - a).
        d[0] = colour.r * a + d[0] * (1 - a);
        d[1] = colour.g * a + d[1] * (1 - a);
        d[2] = colour.b * a + d[2] * (1 - a);
        d[3] = a + d[3] * (1 - a);
      }
    }
  }

  platform::thumbnails::Bitmap bitmap() const {
    platform::thumbnails::Bitmap b;
    b.width = b.height = size_;
    b.channels = 4;
    b.pixels.reserve(px_.size() * 4);
    for (const auto& p : px_) {
      const double a = p[3];
      for (int k = 0; k < 3; ++k) {
        // Un-premultiplies for the PNG; a fully transparent pixel becomes 0, 0, 0, 0.
        const double straight = a > 0 ? p[k] / a : 0;
        // Adding 0.5 before truncating rounds to the nearest byte.
        b.pixels.push_back(static_cast<uint8_t>(straight * 255 + 0.5));
      }
      b.pixels.push_back(static_cast<uint8_t>(a * 255 + 0.5));
    }
    return b;
  }

 private:
  int size_;
  std::vector<std::array<double, 4>> px_;
};

// The page, `inset` inside its outline, with its top right corner folded away.
Shape page(double inset) {
  // The fold is cut away where x - y >= 0.58. That line runs from (0.64, 0.06) to (0.82, 0.24),
  // the hypotenuse of the fold triangle drawDocument paints.
  Shape body = roundRect(0.18 + inset, 0.06 + inset, 0.82 - inset, 0.94 - inset, 0.06);
  return {body.x0, body.y0, body.x1, body.y1,
          [body](double x, double y) { return body.contains(x, y) && x - y < 0.58; }};
}

void lines(Canvas& c, const std::vector<double>& ys, const Rgba& colour) {
  for (double y : ys) c.fill(roundRect(0.30, y, 0.70, y + 0.035, 0.015), colour);
}

void drawDocument(Canvas& c, FileIconKind kind) {
  const Rgba edge = hex(0xB8B8BE);
  // The page is filled grey, then white 0.015 inside it, so a grey outline remains.
  c.fill(page(0), edge);
  c.fill(page(0.015), hex(0xFFFFFF));
  // The fold fills the corner that page() cuts away.
  c.fill(triangle(0.64, 0.06, 0.64, 0.24, 0.82, 0.24), hex(0xD8D8DD));
  const Rgba mark = hex(0xC7C7CC);
  switch (kind) {
    case FileIconKind::kImage:
      c.fill(circle(0.62, 0.44, 0.06), hex(0xFF9F0A));
      c.fill(triangle(0.28, 0.80, 0.45, 0.52, 0.62, 0.80), hex(0x34C759));
      c.fill(triangle(0.48, 0.80, 0.60, 0.62, 0.72, 0.80), hex(0x248A3D));
      break;
    case FileIconKind::kMovie:
      c.fill(roundRect(0.28, 0.46, 0.72, 0.80, 0.04), hex(0xAF52DE));
      c.fill(triangle(0.45, 0.53, 0.45, 0.73, 0.61, 0.63), hex(0xFFFFFF));
      break;
    case FileIconKind::kAudio:
      c.fill(circle(0.43, 0.74, 0.07), hex(0xFF2D55));
      c.fill(roundRect(0.47, 0.42, 0.51, 0.74, 0.01), hex(0xFF2D55));
      c.fill(roundRect(0.47, 0.42, 0.63, 0.49, 0.02), hex(0xFF2D55));
      break;
    case FileIconKind::kPDF:
      lines(c, {0.34, 0.42, 0.50}, mark);
      c.fill(roundRect(0.24, 0.60, 0.76, 0.78, 0.03), hex(0xFF3B30));
      break;
    case FileIconKind::kText:
      lines(c, {0.34, 0.42, 0.50, 0.58, 0.66, 0.74}, hex(0x5A6E8C));
      break;
    case FileIconKind::kArchive:
      // Zipper teeth start at y = 0.08 and repeat every 0.06 while below 0.58: nine of them, the
      // last at 0.56, above the clasp at 0.60.
      for (double y = 0.08; y < 0.58; y += 0.06) {
        c.fill(roundRect(0.45, y, 0.55, y + 0.03, 0.01), hex(0xA2845E));
      }
      c.fill(roundRect(0.41, 0.60, 0.59, 0.76, 0.03), hex(0xA2845E));
      break;
    case FileIconKind::kFolder:
    // draw sends kFolder to drawFolder, so it lands here only from a direct call and then looks
    // like a plain document.
    case FileIconKind::kDocument:
      lines(c, {0.42, 0.50, 0.58, 0.66}, mark);
      break;
  }
}

void drawFolder(Canvas& c) {
  // The darker tab is drawn first; the body then covers its lower half, from 0.28 to 0.36.
  c.fill(roundRect(0.08, 0.20, 0.46, 0.36, 0.04), hex(0x3D8FD6));
  c.fill(roundRect(0.08, 0.28, 0.92, 0.82, 0.06), hex(0x5AB0F5));
}

// Side length in points, indexed by FileIconSize: kSmallest is 40 and kLargest is 160. The canvas
// uses one pixel per point.
constexpr double kPoints[] = {40, 160};

std::shared_ptr<const UIImage> draw(FileIconKind kind, FileIconSize size) {
  const double points = kPoints[static_cast<int>(size)];
  Canvas canvas(static_cast<int>(points));
  if (kind == FileIconKind::kFolder) {
    drawFolder(canvas);
  } else {
    drawDocument(canvas, kind);
  }
  absl::StatusOr<std::string> png = platform::thumbnails::encodePng(canvas.bitmap());
  // If encoding fails, the image gets empty data but keeps its size and description.
  return UIImage::withData(
      png.ok() ? *std::move(png) : std::string(), "image/png", {points, points},
      absl::StrCat(name(kind), " icon ", size == FileIconSize::kSmallest ? "(small)" : "(large)"));
}

}  // namespace

// kDocument breaks out of the switch, so the final return also covers any value outside the enum.
const char* name(FileIconKind kind) {
  switch (kind) {
    case FileIconKind::kFolder:
      return "folder";
    case FileIconKind::kImage:
      return "image";
    case FileIconKind::kMovie:
      return "movie";
    case FileIconKind::kAudio:
      return "audio";
    case FileIconKind::kPDF:
      return "pdf";
    case FileIconKind::kText:
      return "text";
    case FileIconKind::kArchive:
      return "archive";
    case FileIconKind::kDocument:
      break;
  }
  return "document";
}

FileIconKind fileIconKind(const platform::URL& url) {
  // A trailing slash or a folder on disk comes first; otherwise only the extension decides, so the
  // file need not exist.
  if (url.hasDirectoryPath() || isFolder(url)) return FileIconKind::kFolder;
  const std::optional<std::string> type =
      UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, url.pathExtension());
  if (!type) return FileIconKind::kDocument;
  // A type that conforms to several of these gets the first match in this order.
  const std::pair<const char*, FileIconKind> order[] = {
      {kUTTypeImage, FileIconKind::kImage}, {kUTTypeMovie, FileIconKind::kMovie},
      {kUTTypeAudio, FileIconKind::kAudio}, {kUTTypePDF, FileIconKind::kPDF},
      {kUTTypeText, FileIconKind::kText},   {kUTTypeArchive, FileIconKind::kArchive},
  };
  for (const auto& [conformsTo, kind] : order) {
    if (UTTypeConformsTo(*type, conformsTo)) return kind;
  }
  return FileIconKind::kDocument;
}

std::shared_ptr<const UIImage> fileIcon(FileIconKind kind, FileIconSize size) {
  static absl::Mutex& mu = *new absl::Mutex;  // never destroyed: used until exit
  static auto* icons =
      new std::map<std::pair<FileIconKind, FileIconSize>, std::shared_ptr<const UIImage>>;
  // The lock also covers drawing, so concurrent first requests draw an icon once and all get the
  // same pointer.
  absl::MutexLock lock(&mu);
  // operator[] inserts an empty pointer on first use, and that empty slot means not yet drawn.
  auto& icon = (*icons)[{kind, size}];
  if (!icon) icon = draw(kind, size);
  return icon;
}

std::shared_ptr<const UIImage> fileIcon(const platform::URL& url, FileIconSize preferredSize) {
  return fileIcon(fileIconKind(url), preferredSize);
}
