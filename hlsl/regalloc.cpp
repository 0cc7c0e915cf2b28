/*
 * Gives each used uniform a run of registers in one of four sets and describes it as a Constant.
 * AllocateRegisters first marks the registers of globals that have an explicit binding and lack
 * flag 0x1, then walks the globals again, keeping bound positions and giving the others the lowest
 * free run. The passes cannot be merged: an unbound uniform declared early would take a register
 * bound further down. Results go both into the VarDecl and into the constants vector.
 */
#include "hlsl/regalloc.h"

#include <string>

namespace talvo::hlsl {
namespace {

struct Limits {
  uint32_t size[4];  // bool, int, float, sampler
};

Limits LimitsOf(const Target& t) {
  if (t.stage == Stage::Vertex) return t.major < 3 ? Limits{{16, 16, 256, 0}} : Limits{{16, 16, 256, 4}};
  if (t.major >= 3) return Limits{{16, 16, 224, 16}};
  if (t.major == 2) return t.minor != 0 ? Limits{{16, 16, 224, 16}} : Limits{{0, 0, 32, 16}};
  uint32_t ints = t.minor != 0 ? 16 : 0;
  return Limits{{ints, ints, 8, 16}};
}

// An unbound int or uint goes to the float set; only an explicit 'i' binding selects the int set.
// A sampler ignores the register letter.
uint32_t SetOf(const VarDecl& v) {
  if (v.type.base == Base::Sampler) return 3;
  switch (v.reg_class) {
    case 'b': return 0;
    case 'i': return 1;
    case 0: return v.type.base == Base::Bool ? 0 : 2;
    default: return 2;
  }
}

// A matrix with 4 rows and 3 cols takes 3 registers, or 4 with flag 0x100; an array of two doubles
// that. An array_size of 0 counts as one element.
uint32_t CountOf(const VarDecl& v) {
  uint32_t per = 1;
  if (v.type.matrix) per = (v.flags & 0x100) ? v.type.rows : v.type.cols;
  return per * static_cast<uint32_t>(v.type.array_size ? v.type.array_size : 1);
}

}  // namespace

void AllocateRegisters(Unit& unit, const Target& target, std::vector<Constant>* constants) {
  Limits lim = LimitsOf(target);
  std::vector<bool> taken[4];
  for (int s = 0; s < 4; ++s) taken[s].assign(lim.size[s], false);

  for (auto& g : unit.globals) {
    if (!g->reg_class || (g->flags & 0x1)) continue;
    uint32_t set = SetOf(*g);
    // The sum is 64-bit so that a huge index cannot wrap, and the limit in the loop keeps the
    // writes inside the bitmap.
    uint64_t end = static_cast<uint64_t>(g->reg_index) + CountOf(*g);
    for (uint64_t r = g->reg_index; r < end && r < lim.size[set]; ++r) taken[set][r] = true;
  }

  // Bound uniforms placed so far, to refuse two used uniforms sharing registers.
  std::vector<const VarDecl*> bound;
  for (auto& g : unit.globals) {
    if (g->storage != Storage::Uniform || !g->used) continue;
    VarDecl& v = *g;
    if (v.type.base == Base::Struct) Fail(v.loc, "struct uniforms are not supported");
    if (!v.type.Numeric() && v.type.base != Base::Sampler) Fail(v.loc, "uniform of type " + TypeName(v.type));
    v.reg_set = SetOf(v);
    v.reg_count = CountOf(v);
    uint32_t size = lim.size[v.reg_set];
    auto& free_map = taken[v.reg_set];
    if (v.reg_class) {
      v.reg_first = v.reg_index;
    } else {
      // First fit: with only register 2 taken, a run of 4 fails at 0, 1 and 2 and lands on 3.
      for (uint32_t cand = 0;; ++cand) {
        if (static_cast<uint64_t>(cand) + v.reg_count > size) Fail(v.loc, "out of registers for " + v.name);
        bool fits = true;
        for (uint32_t r = cand; r < cand + v.reg_count && fits; ++r) fits = !free_map[r];
        if (fits) {
          for (uint32_t r = cand; r < cand + v.reg_count; ++r) free_map[r] = true;
          v.reg_first = cand;
          break;
        }
      }
    }
    // Catches bound runs past the end. From here on a run ends at 256 at most, so the 32-bit sums
    // below cannot wrap.
    if (static_cast<uint64_t>(v.reg_first) + v.reg_count > size)
      Fail(v.loc, v.name + " does not fit in the registers of this profile");
    // Runs are half-open: one covering 0 to 3 collides with a run starting at 3 but not with one
    // starting at 4.
    if (v.reg_class) {
      // Two uniforms in one register would overwrite each other's values.
      for (const VarDecl* o : bound)
        if (o->reg_set == v.reg_set && v.reg_first < o->reg_first + o->reg_count &&
            o->reg_first < v.reg_first + v.reg_count)
          Fail(v.loc, v.name + " shares registers with " + o->name);
      bound.push_back(&v);
    }

    Constant c;
    c.name = v.name;
    c.register_set = v.reg_set;
    c.register_index = v.reg_first;
    c.register_count = v.reg_count;
    uint32_t elements = static_cast<uint32_t>(v.type.array_size ? v.type.array_size : 1);
    c.elements = elements;
    if (v.type.base == Base::Sampler) {
      c.param_class = 4;
      Dim d = v.type.dim != Dim::None ? v.type.dim : v.sampler_dim;
      c.type = d == Dim::None ? 10 : 10 + static_cast<uint32_t>(d);
      c.bytes = 4 * elements;
    } else {
      c.param_class = v.type.matrix ? ((v.flags & 0x100) ? 2 : 3) : v.type.cols >= 2 ? 1 : 0;
      c.type = v.type.base == Base::Bool ? 1 : (v.type.base == Base::Int || v.type.base == Base::Uint) ? 2 : 3;
      c.rows = v.type.rows;
      c.columns = v.type.cols;
      // Counts components, not registers: 4 rows, 3 columns and 2 elements make 96 bytes.
      c.bytes = 4 * c.rows * c.columns * elements;
    }
    constants->push_back(std::move(c));
  }
}

}  // namespace talvo::hlsl
