/*
 * Turns a tree of view descriptions into positioned rectangles and then into cairo drawing. The
 * View methods and the free builders only create nodes; layout() then measures by passing proposed
 * sizes down through sizeThatFits() and gives each node its frameRect through place(). paint(),
 * hitTest(), scrollViewAt() and the scroll indicator read those rectangles, so layout() has to run
 * first. Scroll position and drag state live in a ScrollState outside the tree, which place() and
 * the drag functions update, so they can last beyond one tree.
 */
#include "setup/ui/layout.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace talvo::setup::ui {

// ---- construction ----

namespace {
NodePtr make(Kind kind) {
  auto n = std::make_shared<Node>();
  n->kind = kind;
  return n;
}
NodePtr stack(Kind kind, Alignment align, double spacing, std::vector<View> children) {
  NodePtr n = make(kind);
  n->align = align;
  n->spacing = spacing;
  for (auto& c : children) n->children.push_back(c.node());
  return n;
}
}  // namespace

View View::wrap(Kind kind) const {
  // The new node takes the old one as children[0] and shares it rather than copying it, so a View
  // used twice in a tree has one frameRect, that of its last placing. Since each modifier wraps
  // what came before, their order matters: padding and then background colours the padding too,
  // the other way round does not.
  NodePtr n = make(kind);
  n->children.push_back(node_);
  return View(n);
}
View View::padding(Insets insets) const {
  View v = wrap(Kind::padding);
  v.node_->insets = insets;
  return v;
}
View View::frame(std::optional<double> width, std::optional<double> height, Alignment align) const {
  View v = wrap(Kind::frame);
  v.node_->width = width;
  v.node_->height = height;
  v.node_->align = align;
  return v;
}
View View::flexFrame(std::optional<double> minWidth, std::optional<double> maxWidth, std::optional<double> minHeight,
                     std::optional<double> maxHeight, Alignment align) const {
  View v = wrap(Kind::flexFrame);
  v.node_->minWidth = minWidth;
  v.node_->maxWidth = maxWidth;
  v.node_->minHeight = minHeight;
  v.node_->maxHeight = maxHeight;
  v.node_->align = align;
  return v;
}
View View::background(const View& bg, Alignment align) const {
  View v = wrap(Kind::background);
  // The decoration is children[1]; place() offers it the size of children[0], and measuring
  // ignores it, so it does not change the layout around it.
  v.node_->children.push_back(bg.node());
  v.node_->align = align;
  return v;
}
View View::background(const Color& color) const { return background(fill(color)); }
View View::overlay(const View& ov, Alignment align) const {
  View v = wrap(Kind::overlay);
  v.node_->children.push_back(ov.node());
  v.node_->align = align;
  return v;
}
View View::opacity(double value) const {
  View v = wrap(Kind::opacity);
  v.node_->opacity = value;
  return v;
}
View View::offset(double dx, double dy) const {
  View v = wrap(Kind::offset);
  v.node_->dx = dx;
  v.node_->dy = dy;
  return v;
}
View View::clipped() const { return wrap(Kind::clip); }
View View::transformed(double radians, double scale) const {
  View v = wrap(Kind::transform);
  v.node_->rotation = radians;
  v.node_->scale = scale;
  return v;
}
View View::shadow(const Color& color, double radius) const {
  View v = wrap(Kind::shadow);
  v.node_->color = color;
  v.node_->radius = radius;
  return v;
}
View View::control(std::string id, bool focusable, std::function<void()> action) const {
  View v = wrap(Kind::control);
  v.node_->id = std::move(id);
  v.node_->focusable = focusable;
  v.node_->action = std::move(action);
  return v;
}

View vstack(HAlign align, double spacing, std::vector<View> children) {
  return View(stack(Kind::vstack, Alignment{align, VAlign::center}, spacing, std::move(children)));
}
View hstack(VAlign align, double spacing, std::vector<View> children) {
  return View(stack(Kind::hstack, Alignment{HAlign::center, align}, spacing, std::move(children)));
}
View zstack(Alignment align, std::vector<View> children) { return View(stack(Kind::zstack, align, 0, std::move(children))); }
View spacer(double minLength) {
  NodePtr n = make(Kind::spacer);
  n->minLength = minLength;
  return View(n);
}
View label(const std::string& s, const Font& font, const Color& color, double tracking, int lineLimit) {
  NodePtr n = make(Kind::text);
  n->string = s;
  n->textStyle = {font, tracking, lineLimit};
  n->color = color;
  return View(n);
}
View rectangle(ShapeStyle style) {
  NodePtr n = make(Kind::shape);
  n->shape = style;
  return View(n);
}
View fill(const Color& color) { return rectangle({.fill = color}); }
View strokeRect(const Color& color, double width, double cornerRadius) {
  return rectangle({.stroke = color, .strokeWidth = width, .cornerRadius = cornerRadius});
}
View symbol(const std::string& name, double size, FontWeight weight, const Color& color) {
  NodePtr n = make(Kind::symbol);
  n->string = name;
  n->textStyle.font.size = size;
  n->textStyle.font.weight = weight;
  n->color = color;
  return View(n);
}
View canvas(Draw draw) {
  NodePtr n = make(Kind::canvas);
  n->draw = std::move(draw);
  return View(n);
}

View scrollView(ScrollState* state, const View& content) {
  NodePtr n = make(Kind::scroll);
  n->children.push_back(content.node());
  // The node keeps just the pointer, so the state must live as long as the tree; with null the
  // content stays at its top and shows no indicator.
  n->scroll = state;
  return View(n);
}

// ---- measuring ----

namespace {

bool isSpacer(const Node& n) { return n.kind == Kind::spacer; }

double along(Size s, bool horizontal) { return horizontal ? s.w : s.h; }

// Sizes of a stack's children for a proposal: each child is offered an even
// share of what is left, the least flexible first, as declarative toolkits do.
// Spacers give way: a child whose ideal length is bounded (a text) is offered
// what the spacers leave above their minimum lengths, so that it takes the
// length it needs before they share the rest.
std::vector<Size> stackSizes(Node& n, Proposal p) {
  bool horizontal = n.kind == Kind::hstack;
  size_t count = n.children.size();
  std::vector<Size> sizes(count);
  if (count == 0) return sizes;
  std::optional<double> main = horizontal ? p.w : p.h;
  std::optional<double> cross = horizontal ? p.h : p.w;
  auto propose = [&](double m) { return horizontal ? Proposal{m, cross} : Proposal{cross, m}; };
  double spacing = n.spacing * static_cast<double>(count - 1);
  // With no length offered there is nothing to share: children take their ideal length and spacers
  // shrink to their minimum.
  if (!main) {
    for (size_t i = 0; i < count; ++i) {
      Node& c = *n.children[i];
      if (isSpacer(c))
        sizes[i] = horizontal ? Size{c.minLength, 0} : Size{0, c.minLength};
      else
        sizes[i] = sizeThatFits(c, horizontal ? Proposal{std::nullopt, cross} : Proposal{cross, std::nullopt});
    }
    return sizes;
  }
  std::vector<std::pair<double, size_t>> order;
  size_t spacersLeft = 0;
  double spacerMinimums = 0;
  for (size_t i = 0; i < count; ++i) {
    Node& c = *n.children[i];
    double lo, hi;
    if (isSpacer(c)) {
      lo = c.minLength;
      hi = infinity;
      ++spacersLeft;
      spacerMinimums += c.minLength;
    } else {
      // A child's flexibility is the gap between its lengths at an offer of 0 and of infinity.
      // Along a row, a symbol has none, a text has at most its one-line width, and a shape has an
      // infinite one.
      lo = along(sizeThatFits(c, propose(0)), horizontal);
      hi = along(sizeThatFits(c, propose(infinity)), horizontal);
    }
    order.push_back({hi - lo, i});
  }
  // Children that cannot stretch settle first, and what they leave unused goes to the later ones;
  // the stable sort keeps equally flexible children in their written order.
  std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });
  double remaining = std::max(0.0, *main - spacing);
  size_t left = count;
  for (auto& [flex, i] : order) {
    Node& c = *n.children[i];
    double offer = remaining / static_cast<double>(left);
    if (isSpacer(c)) {
      double m = std::max(c.minLength, offer);
      sizes[i] = horizontal ? Size{m, 0} : Size{0, m};
      --spacersLeft;
      spacerMinimums -= c.minLength;
    } else {
      // Example: 180 is left for texts of 60 and 80 and a spacer of at least 8. The first text is
      // offered (180 - 8) / 2 = 86 and takes 60, the second 120 - 8 = 112 and takes 80, and the
      // spacer gets the last 40. An even share among all three would offer the second text just
      // 60, too little for its line.
      if (std::isfinite(flex) && left > spacersLeft)
        offer = std::max(0.0, remaining - spacerMinimums) / static_cast<double>(left - spacersLeft);
      sizes[i] = sizeThatFits(c, propose(offer));
    }
    // Clamped because a child, such as a fixed frame, may take more than it was offered; the later
    // ones are then offered 0, not a negative length.
    remaining = std::max(0.0, remaining - along(sizes[i], horizontal));
    --left;
  }
  return sizes;
}

const Node* withId(const Node& n, const std::string& id) {
  if (n.id == id) return &n;
  for (auto& c : n.children)
    if (const Node* f = withId(*c, id)) return f;
  return nullptr;
}

double clampOpt(double v, std::optional<double> lo, std::optional<double> hi) {
  if (hi && v > *hi) v = *hi;
  // The lower bound is applied last, so it wins when the two contradict each other.
  if (lo && v < *lo) v = *lo;
  return v;
}

// One axis of a flexible frame: the offered length within the bounds, or
// the content's length where the axis has no bounds.
double flexAxis(std::optional<double> offered, double content, std::optional<double> lo, std::optional<double> hi) {
  if (!lo && !hi) return content;
  double target = offered ? *offered : content;
  // A missing bound is taken from the content. With only a maximum of 300 and content of 120, an
  // offer of 500 gives 300, 200 gives 200, and 80 gives 120, since the frame does not go below its
  // content. With only a minimum of 100, an offer of 500 gives 120.
  std::optional<double> low = lo ? lo : std::optional<double>(std::min(content, hi.value_or(content)));
  std::optional<double> high = hi ? hi : std::optional<double>(std::max(content, lo.value_or(content)));
  return clampOpt(target, low, high);
}

Proposal flexProposal(const Node& n, Proposal p) {
  Proposal q = p;
  if (q.w) q.w = clampOpt(*q.w, n.minWidth, n.maxWidth);
  if (q.h) q.h = clampOpt(*q.h, n.minHeight, n.maxHeight);
  return q;
}

double alignOffset(double outer, double inner, bool horizontal, Alignment a) {
  // Relies on the enumerators' numeric order: 0 is the near edge, 1 the middle and anything else
  // the far edge. A child larger than its box gets a negative offset unless it sits at the near
  // edge: 120 centred in 100 sticks out by 10 on both sides.
  int k = horizontal ? static_cast<int>(a.h) : static_cast<int>(a.v);
  if (k == 0) return 0;
  if (k == 1) return (outer - inner) / 2;
  return outer - inner;
}

}  // namespace

namespace {
Size measureNode(Node& n, Proposal p);
}  // namespace

// Stacks ask each child for its size under several proposals, and nested
// stacks ask again for every proposal they get: without remembering the
// answers a deep tree is measured exponentially often.
Size sizeThatFits(Node& n, Proposal p) {
  // Answers are kept on the node for each exact proposal, and nothing in this file clears them, so
  // a node's content and settings must be final before it is first measured.
  for (const auto& [q, s] : n.measured)
    if (q.w == p.w && q.h == p.h) return s;
  Size s = measureNode(n, p);
  n.measured.emplace_back(p, s);
  return s;
}

namespace {
Size measureNode(Node& n, Proposal p) {
  switch (n.kind) {
    case Kind::vstack:
    case Kind::hstack: {
      auto sizes = stackSizes(n, p);
      Size s;
      bool horizontal = n.kind == Kind::hstack;
      for (auto& c : sizes) {
        if (horizontal) {
          s.w += c.w;
          s.h = std::max(s.h, c.h);
        } else {
          s.h += c.h;
          s.w = std::max(s.w, c.w);
        }
      }
      double spacing = n.children.empty() ? 0 : n.spacing * static_cast<double>(n.children.size() - 1);
      (horizontal ? s.w : s.h) += spacing;
      return s;
    }
    case Kind::zstack: {
      Size s;
      for (auto& c : n.children) {
        Size cs = sizeThatFits(*c, p);
        s.w = std::max(s.w, cs.w);
        s.h = std::max(s.h, cs.h);
      }
      return s;
    }
    // A spacer directly in a stack does not get here, as stackSizes() sizes it; anywhere else it
    // takes all it is offered.
    case Kind::spacer: return {p.w.value_or(0), p.h.value_or(0)};
    case Kind::text: {
      // Whole points, so that what follows a text starts on a pixel edge.
      text::Extent natural = text::measure(n.string, n.textStyle);
      // The offer is compared with the rounded-up width, the same width returned below, so a text
      // placed at its own measured size stays on one line. A natural width of 83.4 reports 84; an
      // offer of 83.9 is below that and is measured again at 83.
      if (p.w && std::isfinite(*p.w) && *p.w < std::ceil(natural.width)) {
        text::Extent e = text::measure(n.string, n.textStyle, std::max(0.0, std::floor(*p.w)));
        return {std::min(std::floor(*p.w), std::ceil(e.width)), std::ceil(e.height)};
      }
      return {std::ceil(natural.width), std::ceil(natural.height)};
    }
    case Kind::shape:
    case Kind::canvas: return {p.w.value_or(10), p.h.value_or(10)};
    case Kind::symbol: return {n.textStyle.font.size, n.textStyle.font.size};
    case Kind::padding: {
      const Insets& in = n.insets;
      Proposal q = p;
      // Negative insets enlarge the offer: with -4 on both sides, an offer of 100 lets the child
      // be 108 wide while this node still reports 100. That is how the progress bar's canvas and
      // the focus ring reach past their place without moving their neighbours.
      if (q.w) q.w = std::max(0.0, *q.w - in.leading - in.trailing);
      if (q.h) q.h = std::max(0.0, *q.h - in.top - in.bottom);
      Size s = sizeThatFits(*n.children[0], q);
      return {std::max(0.0, s.w + in.leading + in.trailing), std::max(0.0, s.h + in.top + in.bottom)};
    }
    case Kind::frame: {
      Proposal q{n.width ? n.width : p.w, n.height ? n.height : p.h};
      Size s = sizeThatFits(*n.children[0], q);
      return {n.width.value_or(s.w), n.height.value_or(s.h)};
    }
    case Kind::flexFrame: {
      Size s = sizeThatFits(*n.children[0], flexProposal(n, p));
      return {flexAxis(p.w, s.w, n.minWidth, n.maxWidth), flexAxis(p.h, s.h, n.minHeight, n.maxHeight)};
    }
    case Kind::scroll: {
      // As tall as offered; the content takes the height it needs.
      Size s = sizeThatFits(*n.children[0], {p.w, std::nullopt});
      return {p.w.value_or(s.w), p.h.value_or(s.h)};
    }
    // Backgrounds, overlays, opacity, offsets, clips, transforms, shadows and controls are as
    // large as their first child, so adding one leaves the size unchanged.
    default: return sizeThatFits(*n.children[0], p);
  }
}

}  // namespace

void place(Node& n, Rect r) {
  n.frameRect = r;
  switch (n.kind) {
    case Kind::vstack:
    case Kind::hstack: {
      bool horizontal = n.kind == Kind::hstack;
      auto sizes = stackSizes(n, {r.w, r.h});
      double pos = horizontal ? r.x : r.y;
      for (size_t i = 0; i < n.children.size(); ++i) {
        Size s = sizes[i];
        Rect c;
        if (horizontal) {
          c = {pos, r.y + alignOffset(r.h, s.h, false, n.align), s.w, s.h};
          pos += s.w + n.spacing;
        } else {
          c = {r.x + alignOffset(r.w, s.w, true, n.align), pos, s.w, s.h};
          pos += s.h + n.spacing;
        }
        place(*n.children[i], c);
      }
      return;
    }
    case Kind::zstack:
      for (auto& c : n.children) {
        Size s = sizeThatFits(*c, {r.w, r.h});
        place(*c, {r.x + alignOffset(r.w, s.w, true, n.align), r.y + alignOffset(r.h, s.h, false, n.align), s.w, s.h});
      }
      return;
    case Kind::spacer:
    case Kind::text:
    case Kind::shape:
    case Kind::canvas:
    case Kind::symbol: return;
    case Kind::padding: {
      const Insets& in = n.insets;
      place(*n.children[0], {r.x + in.leading, r.y + in.top, std::max(0.0, r.w - in.leading - in.trailing),
                             std::max(0.0, r.h - in.top - in.bottom)});
      return;
    }
    case Kind::frame:
    case Kind::flexFrame: {
      Proposal q = n.kind == Kind::frame ? Proposal{r.w, r.h} : flexProposal(n, {r.w, r.h});
      Size s = sizeThatFits(*n.children[0], q);
      place(*n.children[0], {r.x + alignOffset(r.w, s.w, true, n.align), r.y + alignOffset(r.h, s.h, false, n.align), s.w, s.h});
      return;
    }
    case Kind::background:
    case Kind::overlay: {
      place(*n.children[0], r);
      Size s = sizeThatFits(*n.children[1], {r.w, r.h});
      place(*n.children[1], {r.x + alignOffset(r.w, s.w, true, n.align), r.y + alignOffset(r.h, s.h, false, n.align), s.w, s.h});
      return;
    }
    case Kind::scroll: {
      Node& content = *n.children[0];
      double height = sizeThatFits(content, {r.w, std::nullopt}).h;
      ScrollState* state = n.scroll;
      if (state == nullptr) {
        place(content, {r.x, r.y, r.w, height});
        return;
      }
      state->contentHeight = height;
      state->viewportHeight = r.h;
      if (!state->scrollTarget.empty()) {
        // The least move that shows the whole target.
        place(content, {r.x, r.y, r.w, height});
        // The content has just been placed unscrolled, so top and bottom are distances from the
        // content's start and can be compared with offset. In a view 100 high at offset 0, a
        // target from 150 to 180 moves the offset to 80.
        if (const Node* target = withId(content, state->scrollTarget)) {
          double top = target->frameRect.y - r.y, bottom = top + target->frameRect.h;
          if (bottom > state->offset + r.h) state->offset = bottom - r.h;
          // Checked last, so a target taller than the view ends with its top in sight.
          if (top < state->offset) state->offset = top;
        }
        // A target is used once and dropped, found or not, so that later layouts do not undo the
        // user's own scrolling.
        state->scrollTarget.clear();
      }
      state->scrollTo(state->offset);
      // Shifting the content itself puts its rectangles where they are painted, so hit testing
      // needs no scroll arithmetic.
      place(content, {r.x, r.y - state->offset, r.w, height});
      return;
    }
    default: place(*n.children[0], r); return;
  }
}

void layout(Node& root, double w, double h) {
  Size s = sizeThatFits(root, {w, h});
  (void)s;
  place(root, {0, 0, w, h});
}

// ---- painting ----

void setSource(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// The gradient's end points are fractions of r, so one gradient fits any shape size, and its stops
// are spread evenly: three fall at 0, 0.5 and 1. A single stop sits at 0, which avoids dividing by
// 0.
void setGradientSource(cairo_t* cr, const LinearGradient& g, Rect r) {
  cairo_pattern_t* pat = cairo_pattern_create_linear(r.x + g.x0 * r.w, r.y + g.y0 * r.h, r.x + g.x1 * r.w, r.y + g.y1 * r.h);
  for (int i = 0; i < g.count; ++i) {
    const Color& c = g.stops[i];
    double at = g.count == 1 ? 0 : static_cast<double>(i) / (g.count - 1);
    cairo_pattern_add_color_stop_rgba(pat, at, c.r, c.g, c.b, c.a);
  }
  cairo_set_source(cr, pat);
  cairo_pattern_destroy(pat);
}

namespace {

void roundedRect(cairo_t* cr, Rect r, double radius) {
  if (radius <= 0) {
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    return;
  }
  // Keeps opposite corners from overlapping: a radius of 8 in a 40 by 10 rectangle becomes 5.
  radius = std::min({radius, r.w / 2, r.h / 2});
  double x0 = r.x, y0 = r.y, x1 = r.x + r.w, y1 = r.y + r.h;
  // Without a new sub-path cairo would draw a line from the current point to the first arc. The
  // arcs run clockwise from the top right corner, and cairo joins them with the straight sides.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - radius, y0 + radius, radius, -std::numbers::pi / 2, 0);
  cairo_arc(cr, x1 - radius, y1 - radius, radius, 0, std::numbers::pi / 2);
  cairo_arc(cr, x0 + radius, y1 - radius, radius, std::numbers::pi / 2, std::numbers::pi);
  cairo_arc(cr, x0 + radius, y0 + radius, radius, std::numbers::pi, 3 * std::numbers::pi / 2);
  cairo_close_path(cr);
}

void paintShape(cairo_t* cr, const Node& n) {
  const ShapeStyle& s = n.shape;
  const Rect& r = n.frameRect;
  if (s.fill || s.gradient) {
    roundedRect(cr, r, s.cornerRadius);
    if (s.gradient)
      setGradientSource(cr, *s.gradient, r);
    else
      setSource(cr, *s.fill);
    cairo_fill(cr);
  }
  // The path is built again because cairo_fill() consumed it. The line is centred on the
  // rectangle's edge, so half its width lies outside; a fully transparent one, such as the ring of
  // an unfocused control, is skipped.
  if (s.stroke && s.stroke->a > 0) {
    roundedRect(cr, r, s.cornerRadius);
    setSource(cr, *s.stroke);
    cairo_set_line_width(cr, s.strokeWidth);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, 10);
    cairo_stroke(cr);
  }
}

// Three box blurs of an A8 surface approximate a Gaussian of the radius.
void blurAlpha(cairo_surface_t* s, int radius) {
  // cairo needs a flush before its pixels are touched directly and a mark_dirty afterwards, or it
  // may go on with stale content.
  cairo_surface_flush(s);
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  // A radius of 8 gives a box of 2, a window of 5 pixels; three passes then spread the shape by up
  // to 6 pixels on each side.
  int box = std::max(1, radius / 3);
  std::vector<unsigned char> tmp(static_cast<size_t>(std::max(w, h)));
  for (int pass = 0; pass < 3; ++pass) {
    for (int dir = 0; dir < 2; ++dir) {
      int lines = dir == 0 ? h : w, len = dir == 0 ? w : h;
      for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> unsigned char& { return dir == 0 ? data[l * stride + i] : data[i * stride + l]; };
        int sum = 0;
        // The window's sum is kept running: each step adds the pixel entering ahead and drops the
        // one leaving behind, so the cost per pixel does not grow with the box. Pixels beyond the
        // line count as 0.
        for (int i = -box; i <= box; ++i) sum += (i >= 0 && i < len) ? at(i) : 0;
        for (int i = 0; i < len; ++i) {
          // Written to tmp first, because pixels already passed are still needed unblurred when
          // they leave the window.
          tmp[static_cast<size_t>(i)] = static_cast<unsigned char>(sum / (2 * box + 1));
          int add = i + box + 1, sub = i - box;
          sum += (add < len ? at(add) : 0) - (sub >= 0 ? at(sub) : 0);
        }
        for (int i = 0; i < len; ++i) at(i) = tmp[static_cast<size_t>(i)];
      }
    }
  }
  cairo_surface_mark_dirty(s);
}

void paintShadow(cairo_t* cr, const Node& n) {
  const Node& content = *n.children[0];
  if (n.color.a > 0 && n.radius > 0) {
    const Rect& r = content.frameRect;
    // The margin gives the blur room to fade out: a radius of 8 pads by 16, more than the 6 pixels
    // the blur spreads.
    int pad = static_cast<int>(std::ceil(n.radius)) * 2;
    int w = static_cast<int>(std::ceil(r.w)) + 2 * pad, h = static_cast<int>(std::ceil(r.h)) + 2 * pad;
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t* mc = cairo_create(mask);
    cairo_translate(mc, pad - r.x, pad - r.y);
    // The mask keeps only alpha, so the shadow has the content's shape in one colour. The content
    // is painted twice, here and below, so a canvas draw function inside it must not count on a
    // single call per frame.
    paint(mc, content);
    cairo_destroy(mc);
    blurAlpha(mask, static_cast<int>(std::lround(n.radius)));
    setSource(cr, n.color);
    cairo_mask_surface(cr, mask, r.x - pad, r.y - pad);
    cairo_surface_destroy(mask);
  }
  paint(cr, content);
}

}  // namespace

void paint(cairo_t* cr, const Node& n) {
  const Rect& r = n.frameRect;
  switch (n.kind) {
    case Kind::vstack:
    case Kind::hstack:
    case Kind::zstack:
    case Kind::padding:
    case Kind::frame:
    case Kind::flexFrame:
    case Kind::control:
      for (auto& c : n.children) paint(cr, *c);
      return;
    case Kind::background:
      // The background is the second child but goes first, so that the content covers it.
      paint(cr, *n.children[1]);
      paint(cr, *n.children[0]);
      return;
    case Kind::overlay:
      paint(cr, *n.children[0]);
      paint(cr, *n.children[1]);
      return;
    case Kind::spacer: return;
    case Kind::text:
      text::draw(cr, r.x, r.y, n.string, n.textStyle, r.w, n.color);
      return;
    case Kind::shape: paintShape(cr, n); return;
    case Kind::symbol:
      cairo_save(cr);
      setSource(cr, n.color);
      drawSymbol(cr, n.string, r.x, r.y, n.textStyle.font.size, n.textStyle.font.weight);
      cairo_restore(cr);
      return;
    case Kind::canvas:
      // The draw function gets (0, 0) as its own top-left corner and is clipped to its rectangle;
      // the restore drops any settings it changed.
      cairo_save(cr);
      cairo_rectangle(cr, r.x, r.y, r.w, r.h);
      cairo_clip(cr);
      cairo_translate(cr, r.x, r.y);
      n.draw(cr, r.w, r.h);
      cairo_restore(cr);
      return;
    case Kind::opacity:
      if (n.opacity >= 1) {
        paint(cr, *n.children[0]);
      } else if (n.opacity > 0) {
        // Painting into a group first fades the subtree as one picture; otherwise overlapping
        // parts would show through each other. Full opacity skips the group, and 0 or less paints
        // nothing.
        cairo_push_group(cr);
        paint(cr, *n.children[0]);
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, n.opacity);
      }
      return;
    case Kind::offset:
      cairo_save(cr);
      // Moves the painting alone; frameRect, and with it hitTest(), keeps the unshifted place. The
      // same holds for the transform below.
      cairo_translate(cr, n.dx, n.dy);
      paint(cr, *n.children[0]);
      cairo_restore(cr);
      return;
    case Kind::clip:
      cairo_save(cr);
      cairo_rectangle(cr, r.x, r.y, r.w, r.h);
      cairo_clip(cr);
      paint(cr, *n.children[0]);
      cairo_restore(cr);
      return;
    case Kind::scroll: {
      cairo_save(cr);
      cairo_rectangle(cr, r.x, r.y, r.w, r.h);
      cairo_clip(cr);
      paint(cr, *n.children[0]);
      Rect thumb = scrollIndicator(n);
      if (thumb.w > 0) {
        roundedRect(cr, thumb, thumb.w / 2);
        setSource(cr, Theme::ash().withOpacity(0.55));
        cairo_fill(cr);
      }
      cairo_restore(cr);
      return;
    }
    case Kind::transform: {
      cairo_save(cr);
      double cx = r.x + r.w / 2, cy = r.y + r.h / 2;
      // cairo applies these to points in reverse order: the centre goes to the origin, the subtree
      // is scaled and turned there, and then it is moved back, so it turns about its own middle.
      cairo_translate(cr, cx, cy);
      cairo_rotate(cr, n.rotation);
      cairo_scale(cr, n.scale, n.scale);
      cairo_translate(cr, -cx, -cy);
      paint(cr, *n.children[0]);
      cairo_restore(cr);
      return;
    }
    case Kind::shadow: paintShadow(cr, n); return;
  }
}

// ---- controls and queries ----

namespace {
void collect(const Node& n, std::vector<const Node*>& out) {
  // A parent comes before its children, and siblings follow in list order. Controls without an
  // action or scrolled out of sight are listed too.
  if (n.kind == Kind::control) out.push_back(&n);
  for (auto& c : n.children) collect(*c, out);
}

// The deepest control under the point, looking into scroll views only
// where their viewport holds it.
void hit(const Node& n, double x, double y, const Node*& found) {
  if (n.kind == Kind::scroll && !n.frameRect.contains(x, y)) return;
  // A later match replaces an earlier one, so an inner control beats the one around it, and in a
  // zstack the later child, painted on top, beats those beneath.
  if (n.kind == Kind::control && n.frameRect.contains(x, y)) found = &n;
  for (auto& c : n.children) hit(*c, x, y, found);
}

void scrollAt(const Node& n, double x, double y, const Node*& found) {
  if (n.kind == Kind::scroll) {
    if (!n.frameRect.contains(x, y)) return;
    found = &n;
  }
  for (auto& c : n.children) scrollAt(*c, x, y, found);
}

// The indicator's length and the distance it travels, for a scroll view.
void indicatorTrack(const Node& n, double* length, double* travel) {
  const Rect& r = n.frameRect;
  // Without a state the content counts as fitting, so the length is 0. For a view of 200 and
  // content of 800 the length is 50, unless the theme's minimum is larger, and the travel is 200 -
  // 4 - 50 = 146; the 4 is a gap of 2 at each end.
  double content = n.scroll != nullptr ? n.scroll->contentHeight : r.h;
  *length = content > r.h ? std::max(Theme::scrollIndicatorMinLength, r.h * r.h / content) : 0;
  *travel = std::max(0.0, r.h - 4 - *length);
}
}  // namespace

std::vector<const Node*> controls(const Node& root) {
  std::vector<const Node*> all;
  collect(root, all);
  return all;
}

const Node* hitTest(const Node& root, double x, double y) {
  const Node* found = nullptr;
  hit(root, x, y, found);
  return found;
}

const Node* scrollViewAt(const Node& root, double x, double y) {
  const Node* found = nullptr;
  scrollAt(root, x, y, found);
  return found;
}

Rect scrollIndicator(const Node& n) {
  if (n.kind != Kind::scroll || n.scroll == nullptr) return {};
  double length, travel;
  indicatorTrack(n, &length, &travel);
  if (length <= 0) return {};
  const ScrollState& s = *n.scroll;
  const Rect& r = n.frameRect;
  double at = s.maxOffset() > 0 ? s.offset / s.maxOffset() : 0;
  return {r.x + r.w - Theme::scrollIndicatorWidth - 2, r.y + 2 + travel * at, Theme::scrollIndicatorWidth, length};
}

void beginIndicatorDrag(const Node& n, double y) {
  Rect thumb = scrollIndicator(n);
  if (thumb.w <= 0) return;
  ScrollState& s = *n.scroll;
  // A press beside the indicator first brings its middle under the pointer.
  if (y < thumb.y || y >= thumb.y + thumb.h) {
    // dragging must be set before the call below, which does nothing otherwise. The drag is taken
    // to start at the thumb's middle, so following it to y moves that middle towards the pointer.
    s.dragging = true;
    s.dragFromY = thumb.y + thumb.h / 2;
    s.dragFromOffset = s.offset;
    followIndicatorDrag(n, y);
  }
  s.dragging = true;
  s.dragFromY = y;
  // Read again after a possible jump, so the drag goes on from the new offset.
  s.dragFromOffset = s.offset;
}

void followIndicatorDrag(const Node& n, double y) {
  if (n.scroll == nullptr || !n.scroll->dragging) return;
  double length, travel;
  indicatorTrack(n, &length, &travel);
  ScrollState& s = *n.scroll;
  if (travel <= 0) return;
  // Reckoned from the press, not from the previous move, so rounding does not build up. With a
  // travel of 150 and a maxOffset of 600, a pointer move of 10 asks for 40 more.
  s.scrollTo(s.dragFromOffset + (y - s.dragFromY) * s.maxOffset() / travel);
}

const Node* find(const Node& root, const std::string& id) {
  // A button's visible text sits in a text node inside its control, so where the two differ, its
  // id finds the control and its text finds the text node.
  if ((root.kind == Kind::control || root.kind == Kind::text) && (root.id == id || root.string == id)) return &root;
  for (auto& c : root.children)
    if (const Node* f = find(*c, id)) return f;
  return nullptr;
}

// ---- symbols ----

namespace {
// knownSymbol() answers from this list, while drawSymbol() has its own chain of names, so a new
// symbol has to go into both.
const char* const kSymbols[] = {"sparkle",
                                "chevron.right",
                                "diamond",
                                "diamond.fill",
                                "checkmark.diamond.fill",
                                "checkmark.seal.fill",
                                "exclamationmark.triangle.fill",
                                "circle.dotted",
                                "folder",
                                "folder.fill",
                                "doc"};

void diamondPath(cairo_t* cr, double cx, double cy, double r) {
  cairo_move_to(cr, cx, cy - r);
  cairo_line_to(cr, cx + r, cy);
  cairo_line_to(cr, cx, cy + r);
  cairo_line_to(cr, cx - r, cy);
  cairo_close_path(cr);
}

// A dark check mark over a filled shape.
void darkCheck(cairo_t* cr, double cx, double cy, double size, double stroke) {
  // The saved state brings back the caller's colour and line settings after the dark stroke.
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.85);
  cairo_move_to(cr, cx - size * 0.2, cy);
  cairo_line_to(cr, cx - size * 0.05, cy + size * 0.16);
  cairo_line_to(cr, cx + size * 0.22, cy - size * 0.16);
  cairo_set_line_width(cr, stroke);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
  cairo_restore(cr);
}
}  // namespace

bool knownSymbol(const std::string& name) {
  for (const char* s : kSymbols)
    if (name == s) return true;
  return false;
}

void drawSymbol(cairo_t* cr, const std::string& name, double x, double y, double size, FontWeight weight) {
  // Draws in the source colour set by the caller and may leave line settings changed, so paint()
  // saves the state around the call. Strokes scale with the size: 10 points give 1.6 for bold, 1.3
  // for semibold and 1 otherwise.
  double stroke = size * (weight == FontWeight::bold ? 0.16 : weight == FontWeight::semibold ? 0.13 : 0.1);
  double cx = x + size / 2, cy = y + size / 2;
  if (name == "sparkle") {
    // A four-pointed star with concave sides.
    double R = size * 0.5, k = size * 0.08 + stroke * 0.3;
    cairo_move_to(cr, cx, cy - R);
    // Both control points of each curve lie together near the centre, which pulls the sides
    // inward; k grows with the stroke, so a bolder star is fuller.
    cairo_curve_to(cr, cx + k, cy - k, cx + k, cy - k, cx + R, cy);
    cairo_curve_to(cr, cx + k, cy + k, cx + k, cy + k, cx, cy + R);
    cairo_curve_to(cr, cx - k, cy + k, cx - k, cy + k, cx - R, cy);
    cairo_curve_to(cr, cx - k, cy - k, cx - k, cy - k, cx, cy - R);
    cairo_close_path(cr);
    cairo_fill(cr);
  } else if (name == "chevron.right") {
    double hw = size * 0.2, hh = size * 0.38;
    cairo_move_to(cr, cx - hw, cy - hh);
    cairo_line_to(cr, cx + hw, cy);
    cairo_line_to(cr, cx - hw, cy + hh);
    cairo_set_line_width(cr, stroke);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
  } else if (name == "diamond" || name == "diamond.fill" || name == "checkmark.diamond.fill") {
    diamondPath(cr, cx, cy, size * 0.45);
    if (name == "diamond") {
      cairo_set_line_width(cr, stroke);
      cairo_stroke(cr);
    } else {
      cairo_fill(cr);
      if (name == "checkmark.diamond.fill") darkCheck(cr, cx, cy, size, stroke * 1.2);
    }
  } else if (name == "checkmark.seal.fill") {
    // A twelve-pointed seal with a check mark.
    const int points = 12;
    for (int i = 0; i < points * 2; ++i) {
      // The 24 corners are 15 degrees apart, clockwise from the top, alternating between the outer
      // and the inner radius.
      double a = i * M_PI / points, r = size * (i % 2 ? 0.42 : 0.5);
      double px = cx + r * std::sin(a), py = cy - r * std::cos(a);
      i == 0 ? cairo_move_to(cr, px, py) : cairo_line_to(cr, px, py);
    }
    cairo_close_path(cr);
    cairo_fill(cr);
    darkCheck(cr, cx, cy, size, stroke * 1.2);
  } else if (name == "exclamationmark.triangle.fill") {
    cairo_move_to(cr, cx, y + size * 0.05);
    cairo_line_to(cr, x + size * 0.98, y + size * 0.92);
    cairo_line_to(cr, x + size * 0.02, y + size * 0.92);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.85);
    cairo_rectangle(cr, cx - stroke * 0.6, y + size * 0.35, stroke * 1.2, size * 0.3);
    cairo_rectangle(cr, cx - stroke * 0.6, y + size * 0.72, stroke * 1.2, stroke * 1.2);
    cairo_fill(cr);
    cairo_restore(cr);
  } else if (name == "circle.dotted") {
    for (int i = 0; i < 12; ++i) {
      double a = i * M_PI / 6;
      cairo_arc(cr, cx + size * 0.42 * std::sin(a), cy - size * 0.42 * std::cos(a), stroke * 0.6, 0, 2 * M_PI);
      // Each dot is filled at once; left in one path, cairo_arc() would join it to the next by a
      // line.
      cairo_fill(cr);
    }
  } else if (name == "folder" || name == "folder.fill") {
    double l = x + size * 0.06, r = x + size * 0.94, t = y + size * 0.2, b = y + size * 0.82;
    cairo_move_to(cr, l, b);
    cairo_line_to(cr, l, t);
    cairo_line_to(cr, l + size * 0.32, t);
    cairo_line_to(cr, l + size * 0.4, t + size * 0.1);
    cairo_line_to(cr, r, t + size * 0.1);
    cairo_line_to(cr, r, b);
    cairo_close_path(cr);
    if (name == "folder.fill") {
      cairo_fill(cr);
    } else {
      cairo_set_line_width(cr, stroke);
      cairo_stroke(cr);
    }
  } else if (name == "doc") {
    double l = x + size * 0.2, r = x + size * 0.8, t = y + size * 0.06, b = y + size * 0.94, f = size * 0.18;
    // Clockwise from the top left, with a corner of f cut off at the top right.
    cairo_move_to(cr, l, t);
    cairo_line_to(cr, r - f, t);
    cairo_line_to(cr, r, t + f);
    cairo_line_to(cr, r, b);
    cairo_line_to(cr, l, b);
    cairo_close_path(cr);
    cairo_set_line_width(cr, stroke);
    cairo_stroke(cr);
  } else {
    // An unknown name draws an outlined square, so a typo shows.
    cairo_rectangle(cr, x + stroke / 2, y + stroke / 2, size - stroke, size - stroke);
    cairo_set_line_width(cr, stroke);
    cairo_stroke(cr);
  }
}

}  // namespace talvo::setup::ui
