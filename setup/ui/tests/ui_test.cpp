// The drawing layer's models, layout and controls, without a display.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "setup/ui/controls.h"
#include "setup/ui/glim_bar.h"
#include "setup/ui/glim_models.h"
#include "setup/ui/layout.h"
#include "setup/ui/theme.h"

namespace talvo::setup {
namespace {

using namespace ui;

// Tests a node before its children and each child's subtree before the next child, so of several
// matches the outermost, then the earliest, is returned. The result points into the tree: it holds
// only while the caller keeps the root, and it is null when nothing matches, so most callers
// assert it before reading it.
const Node* findNode(const Node& n, const std::function<bool(const Node&)>& pred) {
  if (pred(n)) return &n;
  for (auto& c : n.children)
    if (const Node* f = findNode(*c, pred)) return f;
  return nullptr;
}

TEST(Theme, HexColourIgnoresTheTopByte) {
  // The same colour with top bytes 00, FF and 7F: the alpha must come out as 1 each time, and the
  // bytes 0A, 1E and 3C as 10, 30 and 60 over 255.
  for (uint32_t hex : {0x0A1E3Cu, 0xFF0A1E3Cu, 0x7F0A1E3Cu}) {
    Color c = Theme::hex(hex);
    EXPECT_EQ(c, (Color{10 / 255.0, 30 / 255.0, 60 / 255.0, 1})) << std::hex << hex;
  }
  // Alpha comes from the second argument instead, even though the hex value has room for it.
  EXPECT_EQ(Theme::hex(0xFFFFFF, 0.25).a, 0.25);
  EXPECT_EQ(Theme::glow().a, 0.55);
  EXPECT_EQ(Theme::body().size, 13);
  EXPECT_EQ(Theme::bodyMedium().size, 13);
  EXPECT_EQ(Theme::bodyMedium().postscriptName, "Inter-Regular_Medium");
}

TEST(Theme, ReduceMotionIsAnEnvironmentSwitch) {
  struct Case {
    // Null means the variable is not set at all, which is a different input from an empty string
    // though both must read as false.
    const char* value;
    bool reduced;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (auto& c : cases) {
    if (c.value) setenv("ORINDEL_REDUCE_MOTION", c.value, 1);
    else unsetenv("ORINDEL_REDUCE_MOTION");
    EXPECT_EQ(Theme::reduceMotion(), c.reduced) << (c.value ? c.value : "unset");
  }
  // The environment belongs to the whole process, so the variable is removed again before other
  // tests run.
  unsetenv("ORINDEL_REDUCE_MOTION");
}

TEST(GlimModels, SweepAndEdgeFacts) {
  EXPECT_EQ(GlimSweep::period(0), 1.2);
  // 470 is the track's 400 plus the light's own width of 70, crossed at 220 points a second, about
  // 2.14 s. By the same sum a track of 0 would take 0.32 s, and the expected 1.2 shows the floor
  // that short and negative widths get.
  EXPECT_NEAR(GlimSweep::period(400), 470.0 / 220, 1e-12);
  EXPECT_EQ(GlimSweep::period(-1000), 1.2);
  // Half a period is half the way from -70 to 400: -70 + 235 = 165.
  EXPECT_DOUBLE_EQ(GlimSweep::lead(400, GlimSweep::period(400) / 2), 165);
  // At the start of a period the light's left edge is -70: nothing on the track.
  EXPECT_FALSE(GlimSweep::visible(400, 0));
  // Left edge at -35: 0 to 35 is lit.
  double t = 35.0 / 470 * GlimSweep::period(400);
  // After 35/470 of the period the light has moved 35 points from -70 and covers -35 to 35. The
  // part before the track is cut off, which leaves 0 to 35.
  auto v = GlimSweep::visible(400, t);
  ASSERT_TRUE(v);
  EXPECT_NEAR(v->lower, 0, 1e-9);
  EXPECT_NEAR(v->upper, 35, 1e-9);
  EXPECT_FALSE(GlimSweep::visible(NAN, 0.5));

  // The ranges fit a reach of 9 on both sides of the fill's end, cut to 4 points beyond the track.
  // A fill of 400 gives 391 to 409, cut to 404. A fill of -13 gives an upper end of -4, which
  // meets the lower limit: an empty span that still counts as a range. At -14 the ends cross and
  // there is none, as with a track of -9, whose upper limit is -5.
  struct Extent {
    double fill, track;
    std::optional<std::pair<double, double>> range;
  } extents[] = {
      {0, 400, {{-4, 9}}}, {400, 400, {{391, 404}}}, {-13, 400, {{-4, -4}}}, {-14, 400, {}}, {0, -9, {}}, {NAN, 400, {}},
  };
  for (auto& e : extents) {
    auto r = GlimEdge::extent(e.fill, e.track);
    // Checked before the values are compared, as the expected pair is dereferenced whenever the
    // result has a value.
    ASSERT_EQ(r.has_value(), e.range.has_value()) << e.fill << " " << e.track;
    if (r) EXPECT_EQ(std::make_pair(r->lower, r->upper), *e.range) << e.fill << " " << e.track;
  }
  // With the second argument true the angle and length stay at 0 and 7 whatever the time, even a
  // very large one.
  for (double at : {0.0, 0.75, 1.5, 1e9}) EXPECT_EQ(GlimEdge::rays(at, true), std::make_pair(0.0, 7.0));
  EXPECT_NEAR(GlimEdge::rays(0.75, false).second, 8, 1e-12);
  EXPECT_NEAR(GlimEdge::rays(2.25, false).second, 4, 1e-12);
  EXPECT_NEAR(GlimEdge::rays(1.5, false).first, std::numbers::pi / 6, 1e-12);
  EXPECT_NEAR(GlimEdge::rays(-1.5, false).first, -std::numbers::pi / 6, 1e-12);  // remainder keeps t's sign
}

// Fill and text treat the value differently. The fill is held within the track, so 1.2 fills 400,
// while the text still says 120 percent. The text truncates: 0.29 * 100 is just under 29 in
// floating point and gives 28, and -0.4 becomes 0 without a minus sign. An active bar says
// "working" even when its value is known and its fill drawn.
TEST(GlimBar, FillWidthAndAccessibilityValue) {
  struct Case {
    std::optional<double> value;
    bool active;
    double fill;  // on a 400 track
    const char* text;
  } cases[] = {
      {std::nullopt, false, 0, "working"}, {0.5, true, 200, "working"},  {0.5, false, 200, "50 percent"},
      {0.29, false, 116, "28 percent"},    {1.2, false, 400, "120 percent"}, {1.0, false, 400, "100 percent"},
      {0, false, 0, "0 percent"},          {-0.004, false, 0, "0 percent"},  {NAN, false, 0, "nan percent"},
  };
  for (auto& c : cases) {
    GlimBar bar{c.value, c.active};
    EXPECT_NEAR(bar.fillWidth(400), c.fill, 1e-9) << c.text;
    EXPECT_EQ(bar.accessibilityValue(), c.text);
  }
}

TEST(GlimBar, OnlyAMovingBarWithoutAFixedMomentAsksForFrames) {
  struct Case {
    GlimBar bar;
    bool reduce;
    bool animating;
  } cases[] = {
      {{0.5, false, true}, false, true},
      {{0.5, true, false}, false, true},
      {{0.5, false, false}, false, false},
      {{0.5, false, true}, true, false},
      {{0.5, false, true, std::nullopt, true}, false, false},
      {{0.5, false, true, 0.55}, false, false},
      {{std::nullopt, true, true}, false, true},
  };
  int i = 0;
  for (auto& c : cases) {
    // A new context for each case: body reports through ctx.animating, and a true left by an
    // earlier case would be read as the next one's answer.
    FrameContext ctx;
    ctx.reduceMotion = c.reduce;
    // The returned view is dropped; what matters here is what body writes into the context.
    c.bar.body(ctx);
    EXPECT_EQ(ctx.animating, c.animating) << "case " << i++;
  }
}

TEST(GlimBar, IsEightHighAndAsWideAsOffered) {
  FrameContext ctx;
  GlimBar bar{0.5};
  // Inside a stack the bar is offered 600 by 100 and has to choose for itself: it takes the full
  // width but leaves the height beyond 8 unused.
  NodePtr n = vstack(HAlign::leading, 0, {bar.body(ctx)}).node();
  layout(*n, 600, 100);
  Rect r = n->children[0]->frameRect;
  EXPECT_EQ(r.w, 600);
  EXPECT_EQ(r.h, 8);
  // Its drawing reaches 4 beyond on every side.
  const Node* c = findNode(*n, [](const Node& x) { return x.kind == Kind::canvas; });
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->frameRect.x, r.x - 4);
  EXPECT_EQ(c->frameRect.w, 608);
  EXPECT_EQ(c->frameRect.h, 16);
}

TEST(Layout, StacksShareSpaceAndAlign) {
  // A spacer pushes the last child to the trailing edge.
  NodePtr row = hstack(VAlign::center, 8, {fill(Theme::abyss()).frame(50, 10), spacer(), fill(Theme::abyss()).frame(30, 20)}).node();
  // The spacer gets 400 - 50 - 30 - 2 * 8 = 304, because the gap of 8 applies on both sides of it.
  // The last child then starts at 50 + 8 + 304 + 8 = 370.
  layout(*row, 400, 20);
  EXPECT_EQ(row->children[0]->frameRect.x, 0);
  EXPECT_EQ(row->children[0]->frameRect.y, 5);  // centred in 20
  EXPECT_EQ(row->children[2]->frameRect.x, 370);
  // Flexible shapes share what the fixed ones leave, evenly.
  NodePtr col = vstack(HAlign::trailing, 0, {fill(Theme::abyss()), fill(Theme::abyss()).frame(20, 40), fill(Theme::abyss())}).node();
  // The fixed child takes 40 of the 200, and the two flexible ones get 80 each, so the third
  // starts at 80 + 40 = 120.
  layout(*col, 100, 200);
  EXPECT_EQ(col->children[0]->frameRect.h, 80);
  EXPECT_EQ(col->children[1]->frameRect.x, 80);  // trailing-aligned
  EXPECT_EQ(col->children[2]->frameRect.y, 120);
  // A flexible frame with no maximum width spans the offer, content leading.
  NodePtr wide = fill(Theme::abyss()).frame(10, 10).flexFrame(std::nullopt, infinity, std::nullopt, std::nullopt, leading).node();
  EXPECT_EQ(sizeThatFits(*wide, {300, 300}).w, 300);
  EXPECT_EQ(sizeThatFits(*wide, {300, 300}).h, 10);
  layout(*wide, 300, 10);
  EXPECT_EQ(wide->children[0]->frameRect.x, 0);
}

// A 50-point scroll view over twenty 10-point rows (a control on row 0).
struct ScrollFixture {
  // The scroll view in root is given this member's address, so the fixture must stay in place
  // while its tree is in use. Tests steer the view by changing the state and then calling lay().
  ScrollState state;
  NodePtr root;
  ScrollFixture() {
    std::vector<View> rows;
    for (int i = 0; i < 20; ++i) {
      View row = fill(Theme::bone()).frame(std::nullopt, 10);
      if (i == 0) row = row.control("row-0", true, [] {});
      rows.push_back(row);
      // Plain rows get an id too, so that scrollTarget can name them. Row 0 is the one control
      // among them and so the one a hit test can find.
      rows.back().node()->id = "row-" + std::to_string(i);
    }
    // The 20-point block above puts the viewport at y 20 to 70, so a mix-up of root and content
    // coordinates shows up as a wrong number.
    root = vstack(HAlign::leading, 0, {fill(Theme::abyss()).frame(100, 20),
                                       scrollView(&state, vstack(HAlign::leading, 0, rows)).frame(100, 50)})
               .node();
  }
  // Follows the tree as the constructor builds it: the second child of the stack is the 100 by 50
  // frame, and the scroll view is inside that. A change to the nesting there has to be matched
  // here.
  const Node& scroll() const { return *root->children[1]->children[0]; }
  // Frames are in root coordinates with the scroll offset already applied, so row 0 is at 20 -
  // offset. The value is current only after lay().
  double rowY(int i) const { return scroll().children[0]->children[static_cast<size_t>(i)]->frameRect.y; }
  void lay() { layout(*root, 100, 70); }
};

TEST(Layout, ScrollViewScrollsItsContent) {
  ScrollFixture f;
  f.lay();
  EXPECT_EQ(f.scroll().frameRect.y, 20);
  EXPECT_EQ(f.scroll().frameRect.h, 50);
  // Twenty rows of 10 make 200, and 200 less the viewport's 50 leaves 150 to scroll.
  EXPECT_EQ(f.state.contentHeight, 200);
  EXPECT_EQ(f.state.maxOffset(), 150);
  EXPECT_EQ(f.rowY(0), 20);  // first shown at its top

  struct Case {
    const char* what;
    std::function<void(ScrollState&)> act;
    double offset;
  } cases[] = {
      {"by 30", [](ScrollState& s) { s.scrollBy(30); }, 30},
      {"not above the top", [](ScrollState& s) { s.scrollBy(-500); }, 0},
      {"not below the end", [](ScrollState& s) { s.scrollBy(500); }, 150},
      // A row below the view comes up to its bottom edge, one above down to its top edge.
      {"to a row below", [](ScrollState& s) { s.offset = 0, s.scrollTarget = "row-9"; }, 50},
      {"to a row above", [](ScrollState& s) { s.offset = 150, s.scrollTarget = "row-3"; }, 30},
      {"to a row in sight", [](ScrollState& s) { s.offset = 30, s.scrollTarget = "row-5"; }, 30},
      {"to the last row", [](ScrollState& s) { s.offset = 0, s.scrollTarget = "row-19"; }, 150},
  };
  // The cases share one state and run in order: the scroll to the top starts from the 30 left by
  // the first case. Cases with a target set their own offset first. Row 9 covers 90 to 100, so its
  // bottom meets the viewport's at 50; row 5 covers 50 to 60 and is already within 30 to 80.
  for (const Case& c : cases) {
    c.act(f.state);
    // The layout turns scrollTarget into an offset and clears it, so a request is served once and
    // does not hold the view in place afterwards.
    f.lay();
    EXPECT_EQ(f.state.offset, c.offset) << c.what;
    EXPECT_EQ(f.rowY(0), 20 - c.offset) << c.what;
    EXPECT_TRUE(f.state.scrollTarget.empty()) << c.what;
  }

  // A control scrolled out of sight is not hit, nor one beside the viewport.
  f.state.offset = 0;
  f.lay();
  EXPECT_EQ(hitTest(*f.root, 50, 25), find(*f.root, "row-0"));
  f.state.offset = 40;
  f.lay();
  EXPECT_EQ(f.rowY(0), -20);
  // Row 0 now covers -20 to -10, so the point is inside its frame; the miss comes from the
  // viewport's clipping.
  EXPECT_EQ(hitTest(*f.root, 50, -15), nullptr);
  EXPECT_EQ(scrollViewAt(*f.root, 50, 30), &f.scroll());
  EXPECT_EQ(scrollViewAt(*f.root, 50, 10), nullptr);

  // Without a state the content stays at its top; a fitting content has no indicator.
  NodePtr plain = scrollView(nullptr, fill(Theme::bone()).frame(10, 200)).frame(100, 50).node();
  layout(*plain, 100, 50);
  EXPECT_EQ(plain->children[0]->children[0]->frameRect.y, 0);
  ScrollState fits;
  NodePtr small = scrollView(&fits, fill(Theme::bone()).frame(10, 30)).frame(100, 50).node();
  layout(*small, 100, 50);
  EXPECT_EQ(scrollIndicator(*small->children[0]).w, 0);
}

TEST(Layout, ScrollIndicatorShowsAndDragsThePosition) {
  ScrollFixture f;
  f.lay();
  // The viewport is a quarter of the content: so is the indicator, at the
  // trailing edge, travelling the viewport less 4 points of margin.
  Rect thumb = scrollIndicator(f.scroll());
  EXPECT_EQ(thumb.w, Theme::scrollIndicatorWidth);
  EXPECT_EQ(thumb.x, 100 - Theme::scrollIndicatorWidth - 2);
  EXPECT_EQ(thumb.h, Theme::scrollIndicatorMinLength);  // 12.5 is below the shortest
  EXPECT_EQ(thumb.y, 22);
  // The thumb's top can move from 22 to 22 + travel while the offset goes from 0 to 150, so half
  // the travel stands for an offset of 75.
  double travel = 50 - 4 - thumb.h;
  f.state.offset = 75;
  f.lay();
  EXPECT_DOUBLE_EQ(scrollIndicator(f.scroll()).y, 22 + travel / 2);

  // Dragging the indicator by its travel scrolls the whole content.
  f.state.offset = 0;
  f.lay();
  // 25 is within the thumb, 3 points below its top, so the grip keeps that distance and the
  // content does not jump on the press.
  beginIndicatorDrag(f.scroll(), 25);
  followIndicatorDrag(f.scroll(), 25 + travel / 2);
  EXPECT_DOUBLE_EQ(f.state.offset, 75);
  // Three times the travel goes far past the end, and the offset stops at 150.
  followIndicatorDrag(f.scroll(), 25 + travel * 3);
  EXPECT_DOUBLE_EQ(f.state.offset, 150);
  // Ends the first drag by hand, so that the check of dragging below can only be satisfied by the
  // second press.
  f.state.dragging = false;
  // A press below the indicator first brings its middle there.
  f.state.offset = 0;
  f.lay();
  // This is where the thumb's middle lies at half the travel, so centring the thumb there gives an
  // offset of 75 before the pointer has moved.
  beginIndicatorDrag(f.scroll(), 22 + thumb.h / 2 + travel / 2);
  EXPECT_DOUBLE_EQ(f.state.offset, 75);
  EXPECT_TRUE(f.state.dragging);
}

TEST(Layout, TextTruncatesToTheOfferedWidth) {
  const char* s = "a rather long line of text that does not fit";
  NodePtr one = label(s, Theme::body(12), Theme::bone(), 0, 1).node();
  // An empty proposal sets no limit and yields the text's natural size on one line.
  Size natural = sizeThatFits(*one, {});
  // Guards the checks below: a text that fits in 100 anyway would pass them without being
  // truncated or wrapped.
  ASSERT_GT(natural.w, 100);
  Size narrow = sizeThatFits(*one, {100, std::nullopt});
  EXPECT_LE(narrow.w, 100);
  EXPECT_NEAR(narrow.h, natural.h, 0.5);
  // Wrapped text grows in height instead.
  NodePtr wrapped = label(s, Theme::body(12), Theme::bone()).node();
  EXPECT_GT(sizeThatFits(*wrapped, {100, std::nullopt}).h, natural.h * 1.5);
  // Tracking widens a text.
  NodePtr tracked = label(s, Theme::body(12), Theme::bone(), 1.5).node();
  // The text has 44 characters, so 1.5 points each adds about 65; 40 leaves room for how the
  // spacing is counted at the ends.
  EXPECT_GT(sizeThatFits(*tracked, {}).w, natural.w + 40);
}

TEST(Controls, PanelFramesItsContent) {
  NodePtr panel = Panel(fill(Theme::bone()).frame(100, 40)).node();
  // The height is the content's 40 plus 18 of padding above and below.
  layout(*panel, 500, 76);
  const Node* content = findNode(*panel, [](const Node& n) { return n.kind == Kind::frame && n.width == 100.0; });
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->frameRect.x, 18);
  EXPECT_EQ(content->frameRect.y, 18);
  const Node* outline = findNode(*panel, [](const Node& n) { return n.kind == Kind::shape && n.shape.stroke; });
  ASSERT_NE(outline, nullptr);
  EXPECT_EQ(outline->frameRect.w, 500);
  EXPECT_EQ(outline->shape.stroke->a, 0.7);
  const Node* hairline = findNode(*panel, [](const Node& n) { return n.kind == Kind::frame && n.height == 1.0; });
  ASSERT_NE(hairline, nullptr);
  EXPECT_EQ(hairline->frameRect.y, 0);
  EXPECT_EQ(hairline->frameRect.w, 500);
  EXPECT_EQ(Stud()->color, Theme::gold());
  EXPECT_EQ(Stud()->string, "sparkle");
}

// Draws a view offscreen on black and returns the pixel at x, y as 0xAARRGGBB.
uint32_t pixelAt(const View& v, int w, int h, int x, int y) {
  // A new image surface starts with every pixel zero, alpha included, so a place the view does not
  // paint reads as 0. The check for a missing glow depends on that.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  NodePtr root = v.frame(w, h).node();
  layout(*root, w, h);
  cairo_t* cr = cairo_create(s);
  paint(cr, *root);
  cairo_destroy(cr);
  // Pending drawing has to be flushed before the pixels are read directly.
  cairo_surface_flush(s);
  // The stride is in bytes and may exceed the row's width, hence the division by 4 to index whole
  // pixels. Colours are premultiplied by alpha, and x and y must lie within the surface, as
  // nothing checks them here. The pixel is copied out before the surface that owns it is
  // destroyed.
  uint32_t p = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s))[y * cairo_image_surface_get_stride(s) / 4 + x];
  cairo_surface_destroy(s);
  return p;
}

TEST(Controls, ButtonStyleStates) {
  struct Case {
    bool prominent, enabled, pressed;
    double background, opacity, shadow;
  } cases[] = {
      {true, true, false, 0.4, 1, 0.55},   {true, true, true, 0.55, 1, 0.55}, {true, false, false, 0.4, 0.45, 0},
      {true, false, true, 0.55, 0.45, 0},  {false, true, false, 1, 1, 0},     {false, true, true, 1, 1, 0},
  };
  // Pressing changes the prominent background from 0.4 to 0.55 even when disabled, while a plain
  // button looks the same pressed or not. The shadow node is in the tree in each case; a glow that
  // is off is one with alpha 0.
  for (auto& c : cases) {
    GlimButtonStyle style{c.prominent, c.enabled};
    NodePtr b = style.makeBody("GO", c.pressed).node();
    layout(*b, 200, 60);
    std::string what = std::to_string(c.prominent) + std::to_string(c.enabled) + std::to_string(c.pressed);
    EXPECT_EQ(b->kind, Kind::opacity) << what;
    EXPECT_EQ(b->opacity, c.opacity) << what;
    const Node* shadow = findNode(*b, [](const Node& n) { return n.kind == Kind::shadow; });
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(shadow->color.a, c.shadow) << what;
    const Node* bg = findNode(*b, [](const Node& n) { return n.kind == Kind::background; });
    EXPECT_EQ(bg->children[1]->shape.fill->a, c.background) << what;
    EXPECT_EQ(*bg->children[1]->shape.fill, (c.prominent ? Theme::glimDeep() : Theme::slab2()).withOpacity(c.background));
  }
  // The glow shows around an enabled prominent button and not around a disabled one.
  auto glowOutside = [](bool enabled) {
    View v = GlimButtonStyle{true, enabled}.makeBody("GO", false);
    NodePtr n = v.frame(200, 60).node();
    // This layout only serves to find the button's frame. pixelAt lays the view out again at the
    // same 200 by 60, so the frame applies to its picture too; the two sizes must be kept equal.
    layout(*n, 200, 60);
    const Node* shape = findNode(*n, [](const Node& x) { return x.kind == Kind::background; });
    Rect r = shape->frameRect;
    // Samples 3 points above the middle of the top edge, where just the glow can reach, and keeps
    // the alpha byte.
    return pixelAt(v, 200, 60, static_cast<int>(r.x + r.w / 2), static_cast<int>(r.y) - 3) >> 24;
  };
  EXPECT_GT(glowOutside(true), 10u);
  EXPECT_EQ(glowOutside(false), 0u);
}

TEST(Controls, DetailsToggle) {
  bool expanded = false;
  // Places the last change infinitely long ago, so no turn of the chevron is under way at the
  // start.
  double changedAt = -infinity;
  for (bool focused : {false, true}) {
    FrameContext ctx;
    DetailsToggle toggle{&expanded, &changedAt, focused};
    NodePtr n = toggle.body(ctx).node();
    layout(*n, 300, 40);
    const Node* control = findNode(*n, [](const Node& x) { return x.kind == Kind::control; });
    const Node* ring = findNode(*n, [](const Node& x) { return x.kind == Kind::shape && x.shape.stroke; });
    ASSERT_NE(control, nullptr);
    ASSERT_NE(ring, nullptr);
    // The ring is present with or without focus and differs only in alpha, so gaining focus does
    // not alter the layout.
    EXPECT_EQ(ring->shape.stroke->a, focused ? 0.9 : 0);
    EXPECT_EQ(ring->shape.cornerRadius, 3);
    Rect c = control->frameRect, o = ring->frameRect;
    EXPECT_EQ(o.x, c.x - 3);
    EXPECT_EQ(o.y, c.y - 3);
    EXPECT_EQ(o.w, c.w + 6);
    EXPECT_EQ(o.h, c.h + 6);
    EXPECT_TRUE(control->focusable);
    // The whole row is the hit area: a point between chevron and text hits it.
    EXPECT_EQ(hitTest(*n, static_cast<float>(c.x + 11), static_cast<float>(c.y + c.h / 2)), control);
    EXPECT_NE(find(*n, "Show Details"), nullptr);
  }
  DetailsToggle toggle{&expanded, &changedAt};
  EXPECT_EQ(toggle.accessibility().value, "collapsed");
  // The toggle writes through its pointers into this test's variables, which is how the second
  // toggle further down takes over the same state.
  toggle.toggle(100);
  EXPECT_TRUE(expanded);
  EXPECT_EQ(toggle.accessibility().label, "Details");
  EXPECT_EQ(toggle.accessibility().value, "expanded");
  EXPECT_EQ(toggle.accessibility().trait, "button");
  // The chevron eases out to a quarter turn over 0.15 s.
  EXPECT_EQ(toggle.chevronAngle(100), 0);
  double mid = toggle.chevronAngle(100.075);
  EXPECT_GT(mid, std::numbers::pi / 4);  // ease-out: past half-way at half time
  EXPECT_LT(mid, std::numbers::pi / 2);
  EXPECT_EQ(toggle.chevronAngle(100.15), std::numbers::pi / 2);
  FrameContext during;
  during.now = 100.05;
  NodePtr n = toggle.body(during).node();
  // 0.05 s into a turn of 0.15 s, so body has to ask for another frame.
  EXPECT_TRUE(during.animating);
  EXPECT_NE(find(*n, "Hide Details"), nullptr);  // the title changes at once
  // With reduced motion the turn is immediate.
  DetailsToggle still{&expanded, &changedAt, false, true};
  still.toggle(200);
  EXPECT_FALSE(expanded);
  EXPECT_EQ(still.chevronAngle(200), 0);
  FrameContext after;
  // The very moment of the change, when a normal turn would just be starting: that nothing
  // animates here is due to the reduced motion.
  after.now = 200;
  still.body(after);
  EXPECT_FALSE(after.animating);
}

TEST(Controls, EasedValueFollowsChangesAlongTheCurve) {
  EasedValue v;
  // The steps are one continuous history of a single value, so their order and times matter. At
  // 12.1 the move from 0.6 to 1.0 is a quarter through its 0.4 s; the new target 0 starts from the
  // value reached there, and at 12.3 half of the new duration has passed.
  struct Step {
    double target, now, duration, shown;
    bool moving;
  } steps[] = {
      {0.2, 10.0, 0.4, 0.2, false},                          // the first value at once
      {0.6, 11.0, 0.4, 0.2, true},                           // a change starts where it stood
      {0.6, 11.2, 0.4, 0.2 + 0.4 * easeOut(0.5), true},      // halfway in time
      {0.6, 11.4, 0.4, 0.6, false},                          // there after 0.4 s
      {1.0, 12.0, 0.4, 0.6, true},
      {0.0, 12.1, 0.4, 0.6 + 0.4 * easeOut(0.25), true},     // retargeted from where it stands
      {0.0, 12.3, 0.4, (0.6 + 0.4 * easeOut(0.25)) * (1 - easeOut(0.5)), true},
      {0.5, 13.0, 0, 0.5, false},                            // reduced motion: at once
  };
  for (const Step& s : steps) {
    // follow has to come first, since it takes in the new target that moving then reports on.
    EXPECT_NEAR(v.follow(s.target, s.now, s.duration), s.shown, 1e-12) << s.now;
    EXPECT_EQ(v.moving(s.now), s.moving) << s.now;
  }
}

TEST(Controls, EaseOutCurve) {
  EXPECT_EQ(easeOut(0), 0);
  EXPECT_EQ(easeOut(1), 1);
  // Progress outside 0 to 1 is held at the ends, so a late frame shows the final value and does
  // not overshoot.
  EXPECT_EQ(easeOut(-1), 0);
  EXPECT_EQ(easeOut(2), 1);
  double prev = 0;
  for (int i = 1; i <= 20; ++i) {
    double y = easeOut(i / 20.0);
    // The curve must not fall back between samples, or an eased movement would briefly reverse.
    EXPECT_GE(y, prev);
    EXPECT_GE(y, i / 20.0 - 1e-9);  // ease-out stays above the diagonal
    prev = y;
  }
}

}  // namespace
}  // namespace talvo::setup
