// The fixed-function state and its uniform blocks: layout against the real
// shaders' reflection, the Metal text of the shaders, and the block contents.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "gfx/ff_state.h"
#include "gfx/shaders/ff_shaders.h"

namespace talvo::gfx::ff {
namespace {

// Checks the fixed-function state's C++ side against independent sources. Shell runs a helper
// script and returns its output; Reflect turns that into member offsets for the layout test, and
// the inverse test reads expected matrix values from it. The Metal test only searches the embedded
// shader text. The last test fills one State step by step and rebuilds the uniform blocks after
// each change, so its later expectations depend on what earlier steps left in place.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// Runs the reflection script on one SPIR-V file and reads whitespace-separated name and offset
// pairs until extraction fails. Empty output therefore gives an empty map, which the size
// assertions in the caller catch.
std::map<std::string, size_t> Reflect(const char* spv) {
  std::map<std::string, size_t> offsets;
  // The adjacent pieces are joined by the preprocessor, so the directory and tool macros must
  // expand to string literals.
  std::istringstream in(Shell(std::string(TALVO_PYTHON) + " " GFX_TESTS_DIR "/reflect_offsets.py " TALVO_SPIRV_CROSS
                            " " GFX_SHADER_DIR "/" + spv));
  std::string name;
  size_t offset;
  while (in >> name >> offset) offsets[name] = offset;
  return offsets;
}

// The shader's name is passed separately because it can differ from the C++ member, as with
// normal_m and normal.
#define MEMBER(type, shader_name, member) {shader_name, offsetof(type, member)}

TEST(UniformBlocks, MatchTheShadersLayout) {
  std::map<std::string, size_t> vs = Reflect("ff_vert.spv");
  const std::pair<const char*, size_t> vs_members[] = {
      MEMBER(VsUniforms, "world_view", world_view), MEMBER(VsUniforms, "normal_m", normal),
      MEMBER(VsUniforms, "proj", proj),             MEMBER(VsUniforms, "tex", tex),
      MEMBER(VsUniforms, "viewport", viewport),     MEMBER(VsUniforms, "target", target),
      MEMBER(VsUniforms, "ambient", ambient),       MEMBER(VsUniforms, "mat_diffuse", mat_diffuse),
      MEMBER(VsUniforms, "mat_emissive", mat_emissive), MEMBER(VsUniforms, "mat_power", mat_power),
      MEMBER(VsUniforms, "fog", fog),               MEMBER(VsUniforms, "clip", clip),
      MEMBER(VsUniforms, "lights", lights),         MEMBER(VsUniforms, "layout0", layout0),
      MEMBER(VsUniforms, "layout2", layout2),       MEMBER(VsUniforms, "tex_offset", tex_offset),
      MEMBER(VsUniforms, "tex_size", tex_size),     MEMBER(VsUniforms, "mode", mode),
      MEMBER(VsUniforms, "mode5", mode5),           MEMBER(VsUniforms, "tci", tci),
      MEMBER(VsUniforms, "ttf", ttf),               MEMBER(VsUniforms, "point", point),
  };
  // The size is checked before the loop because vs[name] inserts a zero entry for a name it
  // doesn't find, which would alter the count. It counts all reflected names, and so is larger
  // than the table of 22 above.
  ASSERT_EQ(vs.size(), 27u);
  for (const auto& [name, offset] : vs_members) EXPECT_EQ(vs[name], offset) << name;
  std::map<std::string, size_t> fs = Reflect("ff_frag.spv");
  const std::pair<const char*, size_t> fs_members[] = {
      MEMBER(FsUniforms, "color", color), MEMBER(FsUniforms, "alpha", alpha),
      MEMBER(FsUniforms, "stage", stage), MEMBER(FsUniforms, "tfactor", tfactor),
      MEMBER(FsUniforms, "fog_color", fog_color), MEMBER(FsUniforms, "fog", fog),
      MEMBER(FsUniforms, "mode", mode), MEMBER(FsUniforms, "mode2", mode2),
  };
  // Here the table lists eight members, the same number as the reflection must report, so a member
  // added to the shader fails this line until the table follows.
  ASSERT_EQ(fs.size(), 8u);
  for (const auto& [name, offset] : fs_members) EXPECT_EQ(fs[name], offset) << name;
}

// The Metal build of the same shaders: entry point and SDL's Metal resource
// order (uniform buffers, then storage buffers; textures and samplers 0-7).
TEST(UniformBlocks, MetalTextHasSdlsBindings) {
  std::string vert = kFfVertMsl, frag = kFfFragMsl;
  EXPECT_NE(vert.find("vertex main0_out main0("), std::string::npos);
  EXPECT_NE(vert.find("constant VsUniforms&"), std::string::npos);
  // find gives the first occurrence, so this compares text positions: the uniform block must be
  // declared ahead of the first mention of slot 0.
  EXPECT_LT(vert.find("constant VsUniforms&"), vert.find("[[buffer(0)]]"));
  // A missing vertex buffer declaration fails too, since npos is the largest size_t and can't be
  // less than another position.
  EXPECT_LT(vert.find("const device Vertices&"), vert.find("[[buffer(1)]]"));
  EXPECT_NE(frag.find("fragment main0_out main0("), std::string::npos);
  EXPECT_LT(frag.find("constant FsUniforms&"), frag.find("[[buffer(0)]]"));
  for (int i = 0; i < 8; i++) {
    EXPECT_NE(frag.find("[[texture(" + std::to_string(i) + ")]]"), std::string::npos) << i;
    EXPECT_NE(frag.find("[[sampler(" + std::to_string(i) + ")]]"), std::string::npos) << i;
  }
  // Slots stop at 7, so a ninth texture in the shader would break the expected numbering.
  EXPECT_EQ(frag.find("[[texture(8)]]"), std::string::npos);
}

TEST(FixedFunctionMath, InverseMatchesExactFractions) {
  // Small integers convert to float exactly and print exactly on the command line, so both sides
  // invert the same matrix. In the first case the diagonal 2, 3, 4 inverts to 1/2, 1/3, 1/4 and
  // the last row 5, 6, 7 becomes -2.5, -2, -1.75.
  const int cases[][16] = {
      {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 5, 6, 7, 1},
      {1, 2, 0, 1, 0, 1, 3, 0, 2, 0, 1, 1, 1, 1, 1, 2},
      {4, 7, 2, 3, 0, 5, 1, 8, 6, 2, 9, 1, 3, 3, 0, 7},
      {1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 5, 5, 5, 5},  // singular
  };
  for (const auto& c : cases) {
    std::string cmd = std::string(TALVO_PYTHON) + " " GFX_TESTS_DIR "/inverse_oracle.py";
    Mat m;
    for (int i = 0; i < 16; i++) {
      cmd += " " + std::to_string(c[i]);
      m[i] = float(c[i]);
    }
    std::istringstream want(Shell(cmd));
    Mat got = Inverse(m);
    std::string first;
    // The first token is read as text because it is either the word singular or the first of
    // sixteen numbers.
    want >> first;
    if (first == "singular") {
      // Inverse reports no error for a singular matrix; it returns the identity, and BuildVs is
      // tested below for the same fallback.
      EXPECT_EQ(got, kIdentity);
      continue;
    }
    double w = std::stod(first);
    for (int i = 0; i < 16; i++) {
      // Element 0 was already consumed as the first token, so reading resumes at element 1.
      if (i > 0) want >> w;
      // The tolerance is absolute near zero and relative for large values: 1e-5 when w is 0, 4e-5
      // when w is 3.
      EXPECT_NEAR(got[i], w, 1e-5 * (1 + std::fabs(w))) << i;
    }
  }
  Mat bad = kIdentity;
  // A non-finite element must also lead to the identity, so that infinities don't spread into the
  // result.
  bad[5] = INFINITY;
  EXPECT_EQ(Inverse(bad), kIdentity);
}

TEST(FixedFunctionBlocks, LightsPlanesAndModes) {
  State state;
  // Enabling a light never set gives a white directional light along +z,
  // passed negated and in view space.
  Light unset{};
  unset.type = 3;
  unset.diffuse[0] = unset.diffuse[1] = unset.diffuse[2] = 1;
  unset.direction[2] = 1;
  state.lights[3] = unset;
  state.enabled_lights.insert(3);
  VsUniforms b;
  BuildVs(state, &b);
  // mode4[3] is the number of lights passed. The light with index 3 lands in slot 0, because
  // enabled lights are packed from the front.
  EXPECT_EQ(b.mode4[3], 1);
  EXPECT_EQ(b.lights[0].diffuse[0], 1.0f);
  EXPECT_EQ(b.lights[0].diffuse[3], 0.0f);
  EXPECT_EQ(b.lights[0].direction[2], -1.0f);
  EXPECT_EQ(b.lights[0].atten[3], 3.0f);
  // The range was left at zero, yet this type 3 light comes out with a huge one.
  EXPECT_EQ(b.lights[0].position[3], 1e30f);
  // Nine enabled lights: the eight lowest indices, in order.
  for (uint32_t i = 0; i < 9; i++) {
    Light l{};
    l.type = 1;
    // The red channel carries the index, so the check below can tell which light reached which
    // slot. Index 3 replaces the light set earlier, and index 8 must be dropped.
    l.diffuse[0] = float(i);
    l.range = 10;
    l.theta = 1;
    l.phi = 2;
    state.lights[i] = l;
    state.enabled_lights.insert(i);
  }
  BuildVs(state, &b);
  EXPECT_EQ(b.mode4[3], 8);
  for (int i = 0; i < 8; i++) EXPECT_EQ(b.lights[i].diffuse[0], float(i));
  EXPECT_EQ(b.lights[1].position[3], 10.0f);
  // The block stores cosines of half angles: theta 1 gives cos(0.5) and phi 2 gives cos(1).
  EXPECT_FLOAT_EQ(b.lights[1].spot[0], std::cos(0.5f));
  EXPECT_FLOAT_EQ(b.lights[1].spot[1], std::cos(1.0f));
  // A singular view leaves planes as given; a singular world gives identity
  // normal matrices.
  state.view = Mat{};
  // Mat{} is all zeros, so neither the view nor this world matrix has an inverse.
  state.world[0] = Mat{};
  const float plane[4] = {1, 2, 3, 4};
  std::copy(plane, plane + 4, state.clip_planes[2]);
  BuildVs(state, &b);
  for (int j = 0; j < 4; j++) EXPECT_EQ(b.clip[2][j], plane[j]);
  for (int j = 0; j < 16; j++) EXPECT_EQ(b.normal[0][j], kIdentity[j]);
  // A translated view moves planes by the inverse-transpose.
  state.view = kIdentity;
  state.view[14] = 5;  // z += 5
  BuildVs(state, &b);
  // Points move to z' = z + 5, so the plane x + 2y + 3z + 4 becomes x + 2y + 3(z' - 5) + 4, and
  // its constant is 4 - 15 = -11.
  EXPECT_FLOAT_EQ(b.clip[2][3], 4 - 15.0f);
  // The perspective term selects the table-fog depth.
  EXPECT_EQ(b.target[2], 0.0f);
  // With translation in elements 12 to 14, element 11 is what z contributes to w, which makes the
  // projection a perspective one.
  state.projection[11] = 1;
  BuildVs(state, &b);
  EXPECT_EQ(b.target[2], 1.0f);
  // Default stages: stage 0 modulates, the rest disabled; alpha test and fog
  // modes from the render states.
  FsUniforms f;
  // Only the first element is true; the other seven are value-initialised to false.
  bool sampled[8] = {true};
  state.render_states[15] = 1;
  state.render_states[25] = 5;
  state.render_states[24] = 0x80;
  state.render_states[28] = 1;
  state.render_states[35] = 3;
  state.stage_states[1][24] = 0x103;
  BuildFs(state, sampled, &f);
  EXPECT_EQ(f.color[0][0], 4);
  EXPECT_EQ(f.color[1][0], 1);
  EXPECT_EQ(f.stage[0][1], 1);
  EXPECT_EQ(f.stage[1][1], 0);
  // Stage 0 never had state 24 set and gives -1, while the 0x103 set on stage 1 gives 2.
  EXPECT_EQ(f.stage[0][2], -1);
  EXPECT_EQ(f.stage[1][2], 2);
  // The comparison comes from state 25 and the reference from state 24, with the test switched on
  // by state 15.
  EXPECT_EQ(f.mode[0], 5);
  EXPECT_EQ(f.mode[1], 0x80);
  EXPECT_EQ(f.mode[2], 2);
  EXPECT_EQ(f.tfactor[3], 1.0f);
}

}  // namespace
}  // namespace talvo::gfx::ff
