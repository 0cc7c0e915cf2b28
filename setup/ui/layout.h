// A small declarative layout tree: views are functions that build a tree of
// stacks, texts, shapes, symbols and drawing canvases with modifiers
// (padding, frames, backgrounds, overlays, opacity, offsets, clips, shadows,
// rotation). The tree is measured and placed in points in two passes, then
// painted with cairo.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "setup/ui/text.h"
#include "setup/ui/theme.h"

namespace talvo::setup::ui {

inline constexpr double infinity = std::numeric_limits<double>::infinity();

struct Size {
  double w = 0, h = 0;
};
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool contains(double px, double py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};
// A size offered to a view; an absent dimension asks for the view's ideal size.
struct Proposal {
  std::optional<double> w, h;
};

enum class HAlign { leading, center, trailing };
enum class VAlign { top, center, bottom };
struct Alignment {
  HAlign h = HAlign::center;
  VAlign v = VAlign::center;
};
inline constexpr Alignment center{};
inline constexpr Alignment leading{HAlign::leading, VAlign::center};
inline constexpr Alignment trailing{HAlign::trailing, VAlign::center};
inline constexpr Alignment top{HAlign::center, VAlign::top};
inline constexpr Alignment topLeading{HAlign::leading, VAlign::top};

struct Insets {
  double top = 0, leading = 0, bottom = 0, trailing = 0;
};

// How a shape is filled and outlined. A stroke is centred on the outline.
struct ShapeStyle {
  std::optional<Color> fill;
  std::optional<LinearGradient> gradient;
  std::optional<Color> stroke;
  double strokeWidth = 1;
  double cornerRadius = 0;
};

enum class Kind {
  vstack, hstack, zstack, spacer, text, shape, symbol, canvas,
  padding, frame, flexFrame, background, overlay, opacity, offset, clip, transform, shadow, control, scroll,
};

// What a vertical scroll view keeps from frame to frame (its owner keeps it
// alive while the view is shown): how far its content is scrolled, the
// heights of its last layout, a view to bring into sight at the next one,
// and an indicator drag under way.
struct ScrollState {
  double offset = 0;  // points of content above the viewport
  double contentHeight = 0, viewportHeight = 0;
  std::string scrollTarget;  // the id of a view inside; empty for none
  bool dragging = false;
  double dragFromY = 0, dragFromOffset = 0;

  double maxOffset() const { return std::max(0.0, contentHeight - viewportHeight); }
  void scrollTo(double value) { offset = std::clamp(value, 0.0, maxOffset()); }
  void scrollBy(double dy) { scrollTo(offset + dy); }
};

using Draw = std::function<void(cairo_t*, double w, double h)>;

// The key that runs a control from anywhere in its window: return while no
// control has keyboard focus (a page's main button), escape (its way back).
enum class Shortcut { none, enter, escape };

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Node {
  Kind kind;
  std::vector<NodePtr> children;  // modifiers: [0] the content, [1] a background or overlay
  // stacks and aligned modifiers
  double spacing = Theme::defaultSpacing;
  Alignment align;
  // text and symbols
  std::string string;
  text::Style textStyle;
  Color color;
  // shapes
  ShapeStyle shape;
  // canvas
  Draw draw;
  // padding (may be negative), spacer minimum
  Insets insets;
  double minLength = Theme::defaultSpacing;
  // frames: fixed sizes, or flexible bounds
  std::optional<double> width, height, minWidth, maxWidth, minHeight, maxHeight;
  // opacity, offset, rotation (radians) and scale about the centre, shadow
  double opacity = 1, dx = 0, dy = 0, rotation = 0, scale = 1, radius = 0;
  // scroll views: their state, owned elsewhere (none: never scrolled)
  ScrollState* scroll = nullptr;
  // controls: an identifier, whether Tab can focus it, what a click does
  std::string id;
  bool focusable = false;
  std::function<void()> action;
  Shortcut shortcut = Shortcut::none;
  // where layout placed it, in root coordinates
  Rect frameRect;
  // sizes already measured in this tree, by proposal
  std::vector<std::pair<Proposal, Size>> measured;
};

// A view under construction; every modifier wraps it and returns the wrapper.
class View {
 public:
  View(NodePtr n) : node_(std::move(n)) {}
  NodePtr node() const { return node_; }
  const Node& operator*() const { return *node_; }
  const Node* operator->() const { return node_.get(); }

  View padding(double all) const { return padding(Insets{all, all, all, all}); }
  View padding(double horizontal, double vertical) const { return padding(Insets{vertical, horizontal, vertical, horizontal}); }
  View padding(Insets insets) const;
  View frame(std::optional<double> width, std::optional<double> height, Alignment align = center) const;
  View flexFrame(std::optional<double> minWidth, std::optional<double> maxWidth, std::optional<double> minHeight,
                 std::optional<double> maxHeight, Alignment align = center) const;
  View background(const View& bg, Alignment align = center) const;
  View background(const Color& color) const;
  View overlay(const View& ov, Alignment align = center) const;
  View opacity(double value) const;
  View offset(double dx, double dy) const;
  View clipped() const;
  View rotated(double radians) const { return transformed(radians, 1); }
  View transformed(double radians, double scale) const;
  View shadow(const Color& color, double radius) const;
  View control(std::string id, bool focusable, std::function<void()> action) const;

 private:
  View wrap(Kind kind) const;
  NodePtr node_;
};

View vstack(HAlign align, double spacing, std::vector<View> children);
View hstack(VAlign align, double spacing, std::vector<View> children);
View zstack(Alignment align, std::vector<View> children);
View spacer(double minLength = Theme::defaultSpacing);
View label(const std::string& s, const Font& font, const Color& color, double tracking = 0, int lineLimit = 0);
View rectangle(ShapeStyle style);
View fill(const Color& color);
View strokeRect(const Color& color, double width = 1, double cornerRadius = 0);
// A named symbol drawn as a vector glyph in a square of the font size.
View symbol(const std::string& name, double size, FontWeight weight, const Color& color);
View canvas(Draw draw);
// A vertical scroll view over content, as tall as it is offered, with an
// indicator at its trailing edge while the content is taller. state may be
// null: the content then stays at its top.
View scrollView(ScrollState* state, const View& content);

Size sizeThatFits(Node& n, Proposal p);
void place(Node& n, Rect r);
// Lays the tree out in a w by h root.
void layout(Node& root, double w, double h);
void paint(cairo_t* cr, const Node& n);

// Every control in the tree, in the order Tab visits them.
std::vector<const Node*> controls(const Node& root);
// The deepest control whose placed frame holds the point, or null.
const Node* hitTest(const Node& root, double x, double y);
// Looks for the node whose id is id (controls) or whose text is id.
const Node* find(const Node& root, const std::string& id);
// The innermost scroll view whose placed frame holds the point, or null.
const Node* scrollViewAt(const Node& root, double x, double y);
// A placed scroll view's indicator, in root coordinates; empty (w = 0) while
// its content fits.
Rect scrollIndicator(const Node& scroll);
// Moves a scroll view's content so that the indicator, pressed at y, follows
// the pointer: begin at the press, follow while it moves.
void beginIndicatorDrag(const Node& scroll, double y);
void followIndicatorDrag(const Node& scroll, double y);

// Symbols this toolkit can draw.
bool knownSymbol(const std::string& name);
void drawSymbol(cairo_t* cr, const std::string& name, double x, double y, double size, FontWeight weight);

void setSource(cairo_t* cr, const Color& c);
void setGradientSource(cairo_t* cr, const LinearGradient& g, Rect r);

}  // namespace talvo::setup::ui
