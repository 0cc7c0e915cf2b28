// Bytecode translator: one instruction at a time, in the second pass.
#include "hlsl/bytecode_translator.h"

namespace talvo::hlsl::bytecode {

namespace {

std::string Num(uint32_t n) { return std::to_string(n); }

// Minimum source counts of the arithmetic and sampling instructions.
int SourceCount(uint32_t opcode) {
  // Value checks these counts before it indexes the sources. Further sources are allowed and
  // ignored; -1 means the opcode has no value form, and Value refuses it.
  switch (opcode) {
    case kMov: case kRcp: case kRsq: case kExp: case kLog: case kLit: case kFrc: case kSgn:
    case kAbs: case kNrm: case kSinCos: case kMova: case kExpP: case kLogP: case kDsx: case kDsy:
      return 1;
    case kAdd: case kSub: case kMul: case kDp3: case kDp4: case kMin: case kMax: case kSlt:
    case kSge: case kDst: case kM4x4: case kM4x3: case kM3x4: case kM3x3: case kM3x2: case kPow:
    case kCrs: case kTex: case kTexLdl:
      return 2;
    case kMad: case kLrp: case kCnd: case kCmp: case kDp2Add:
      return 3;
    case kTexLdd:
      return 4;
    default:
      return -1;
  }
}

// Instruction refuses these opcode numbers in either stage, and Direct counts them as unable to
// take part in a co-issue pair.
bool Ps1TextureInstruction(uint32_t opcode) {
  return (opcode >= 67 && opcode <= 74) || opcode == 76 || opcode == 77 || (opcode >= 82 && opcode <= 87) ||
         opcode == 89;
}

}  // namespace

// Bounds-checked access for operands whose presence has not been verified yet. The reference
// points into the instruction, so it lasts as long as that does.
const Param& Translator::Src(const Ins& ins, size_t k) const {
  if (k >= ins.sources.size()) Refuse("opcode " + Num(ins.opcode) + " with too few sources");
  return ins.sources[k];
}

// Instructions written directly rather than as a value stored by Write.
bool Translator::Direct(const Ins& ins) const {
  switch (ins.opcode) {
    case kNop: case kDcl: case kDefB: case kDefI: case kDef: case kCall: case kCallNz: case kLoop:
    case kRet: case kEndLoop: case kEndRep: case kLabel: case kRep: case kIf: case kIfC: case kElse:
    case kEndIf: case kBreak: case kBreakC: case kBreakP: case kTexKill: case kSetP: case kPhase:
      return true;
    case kTex: case kTexCoord:
      // Only in ps 1.x do these write the texture register themselves. In other versions tex is an
      // ordinary value that goes through Sample and Write.
      return pixel() && major_ == 1;
    default:
      return Ps1TextureInstruction(ins.opcode);
  }
}

// The final .x picks one bool out of the swizzled predicate, as an if needs a scalar. Modifier 13
// negates it, and member access binds tighter than the exclamation mark, so the negation applies
// to that single component.
std::string Translator::PredicateCondition(const Param& p) {
  return std::string(p.modifier == 13 ? "!" : "") + "z_p0" + Swizzle(p.swizzle) + ".x";
}

// A function (the main program or a subroutine) ends with every block closed.
void Translator::CheckBlocksClosed() {
  if (blocks_.empty()) return;
  // The innermost open block decides the wording of the message.
  Refuse(blocks_.back() == Block::Loop || blocks_.back() == Block::Rep ? "unterminated loop" : "unterminated if");
}

// Every called subroutine must exist and none may reach itself again: GLSL,
// like the bytecode, has no recursion, and text that does not compile would
// only fail later, in the device.
void Translator::CheckCalls() {
  // Needs calls_ and labels_ to be complete, since a call may come before its label in the stream.
  for (const auto& [caller, callees] : calls_)
    for (uint32_t n : callees)
      if (!labels_.count(n)) Refuse("call of undefined label " + Num(n));
  // A label missing from the map reads as 0, meaning not visited.
  std::map<uint32_t, int> state;  // 1 on the current path, 2 done
  // An explicit stack for a depth-first walk, so a long chain of calls cannot exhaust the native
  // stack. Each entry keeps a label and the position in its callee set, and calls_ must not change
  // during the walk.
  std::vector<std::pair<uint32_t, std::set<uint32_t>::const_iterator>> path;
  static const std::set<uint32_t> kNone;
  // Returns a reference so that begin and end come from the same set. The shared empty set does
  // this for labels that call nothing, and find avoids adding entries to calls_.
  auto callees = [&](uint32_t n) -> const std::set<uint32_t>& {
    auto it = calls_.find(static_cast<int>(n));
    return it == calls_.end() ? kNone : it->second;
  };
  // Starting from the labels is enough: the main program is stored under -1 and cannot be called,
  // so it cannot be part of a cycle.
  for (uint32_t root : labels_) {
    if (state[root]) continue;
    state[root] = 1;
    path.push_back({root, callees(root).begin()});
    while (!path.empty()) {
      // These references go stale when path grows, so the iterator is advanced before the push and
      // neither name is used after it.
      auto& [node, next] = path.back();
      if (next == callees(node).end()) {
        state[node] = 2;
        path.pop_back();
        continue;
      }
      uint32_t callee = *next++;
      // State 1 means the callee is still on the path. If 1 calls 2 and 2 calls 1, this refuses;
      // if 1 calls 2 and 3 and 2 also calls 3, label 3 is already 2 when met again and is skipped.
      if (state[callee] == 1) Refuse("recursive call of label " + Num(callee));
      if (state[callee] == 0) {
        state[callee] = 1;
        path.push_back({callee, callees(callee).begin()});
      }
    }
  }
}

// Writes the text for one instruction. Flow control and other direct forms return from the switch,
// while the rest reach the end, where Value builds an expression and Write stores it. The index is
// needed because co-issue looks at both neighbours, and the calls must follow stream order since
// blocks_, indent_ and current_label_ carry over.
void Translator::Instruction(size_t index) {
  const Ins& ins = instructions_[index];
  const uint32_t op = ins.opcode;

  // Co-issue pairs two arithmetic instructions. Anything else (a chain of
  // three, or a partner written directly) would lose an instruction.
  if (ins.coissue && index > 0) {
    const Ins& prev = instructions_[index - 1];
    if (prev.coissue) Refuse("more than two co-issued instructions");
    if (Direct(ins) || Direct(prev)) Refuse("co-issued instruction without a partner");
  }

  auto open_block = [&](Block b) {
    blocks_.push_back(b);
    ++indent_;
  };
  // Searches all enclosing blocks, not just the innermost, because a break usually sits inside an
  // if within the loop.
  auto in_loop = [&]() {
    for (Block b : blocks_)
      if (b == Block::Loop || b == Block::Rep) return true;
    return false;
  };

  switch (op) {
    case kNop: case kDcl: case kDefB: case kDefI: case kDef:
      return;
    case kCall:
      // current_label_ is -1 in the main program, so its calls are recorded too and CheckCalls can
      // find undefined labels among them.
      calls_[current_label_].insert(Src(ins, 0).number);
      Line("z_l" + Num(Src(ins, 0).number) + "();");
      return;
    case kCallNz: {
      const Param& c = Src(ins, 1);
      // Source 1 is either a predicate or a bool register; only the predicate has a negation and a
      // swizzle to apply.
      std::string cond = c.type == kPredicate ? PredicateCondition(c) : BoolReg(c.number);
      calls_[current_label_].insert(Src(ins, 0).number);
      Line("if (" + cond + ") z_l" + Num(Src(ins, 0).number) + "();");
      return;
    }
    // The integer register gives count, start and step in x, y and z. With (3, 10, 2) the body
    // runs with z_aL at 10, 12 and 14. The outer braces hold the saved z_aL, so an enclosing loop
    // gets its own value back, and the number k keeps nested names distinct.
    case kLoop: {
      std::string k = Num(loop_counter_);
      std::string ints = IntReg(Src(ins, 1).number);
      // loop_counter_ only grows, so the end of the loop cannot derive its number from it; the
      // stack remembers which loop is innermost.
      loop_numbers_.push_back(loop_counter_++);
      Line("{");
      ++indent_;
      Line("int z_saved_aL" + k + " = z_aL;");
      Line("ivec4 z_li" + k + " = " + ints + ";");
      Line("z_aL = z_li" + k + ".y;");
      Line("for (int z_n" + k + " = 0; z_n" + k + " < z_li" + k + ".x; z_n" + k + "++, z_aL += z_li" + k + ".z) {");
      open_block(Block::Loop);
      return;
    }
    case kRet:
      // A ret inside an open if or loop is refused, because the function's closing brace would
      // otherwise close that block.
      CheckBlocksClosed();
      if (current_label_ != -1) {
        --indent_;
        Line("}");
        current_label_ = -1;
        // Back to the depth of a function body, which the next label resets for its own header.
        indent_ = 1;
      } else {
        // The main program's closing brace is not written here; only its end is noted.
        main_ended_ = true;
      }
      return;
    case kEndLoop: case kEndRep: {
      if (blocks_.empty() || (blocks_.back() != Block::Loop && blocks_.back() != Block::Rep))
        Refuse("unbalanced end of loop");
      // The block on the stack, not the opcode, decides what to close: a Loop needs z_aL restored
      // and a second brace for its outer scope, while a Rep has one brace.
      Block b = blocks_.back();
      blocks_.pop_back();
      --indent_;
      Line("}");
      if (b == Block::Loop) {
        std::string k = Num(loop_numbers_.back());
        loop_numbers_.pop_back();
        // Must come after the inner brace but before the outer one, where the saved variable goes
        // out of scope.
        Line("z_aL = z_saved_aL" + k + ";");
        --indent_;
        Line("}");
      }
      return;
    }
    case kLabel: {
      // A subroutine lasts until its ret resets current_label_, and GLSL does not allow one
      // function inside another.
      if (current_label_ != -1) Refuse("label inside a subroutine");
      CheckBlocksClosed();
      uint32_t n = Src(ins, 0).number;
      // A second body under the same name would not compile.
      if (!labels_.insert(n).second) Refuse("label " + Num(n) + " defined twice");
      current_label_ = static_cast<int>(n);
      indent_ = 0;
      Line("void z_l" + Num(n) + "() {");
      indent_ = 1;
      return;
    }
    case kRep: {
      // Shares the counter with loop so names stay unique, but pushes no loop number since nothing
      // has to be restored at the end.
      std::string k = Num(loop_counter_++);
      Line("for (int z_rep" + k + " = 0; z_rep" + k + " < " + IntReg(Src(ins, 0).number) + ".x; z_rep" + k + "++) {");
      open_block(Block::Rep);
      return;
    }
    case kIf: {
      const Param& c = Src(ins, 0);
      Line("if (" + (c.type == kPredicate ? PredicateCondition(c) : BoolReg(c.number)) + ") {");
      open_block(Block::If);
      return;
    }
    case kIfC:
      Line("if (" + S1(Src(ins, 0)) + " " + Cmp(ins.control) + " " + S1(Src(ins, 1)) + ") {");
      open_block(Block::If);
      return;
    case kElse:
      if (blocks_.empty() || blocks_.back() != Block::If) Refuse("else without if");
      // Replacing the entry instead of pushing keeps one endif per if and makes a second else fail
      // the check above.
      blocks_.back() = Block::Else;
      --indent_;
      Line("} else {");
      ++indent_;
      return;
    case kEndIf:
      if (blocks_.empty() || (blocks_.back() != Block::If && blocks_.back() != Block::Else))
        Refuse("endif without if");
      blocks_.pop_back();
      --indent_;
      Line("}");
      return;
    case kBreak:
      if (!in_loop()) Refuse("break outside a loop");
      Line("break;");
      return;
    case kBreakC:
      if (!in_loop()) Refuse("break outside a loop");
      Line("if (" + S1(Src(ins, 0)) + " " + Cmp(ins.control) + " " + S1(Src(ins, 1)) + ") break;");
      return;
    case kBreakP:
      if (!in_loop()) Refuse("break outside a loop");
      Line("if (" + PredicateCondition(Src(ins, 0)) + ") break;");
      return;
    case kTexKill: {
      // In a vertex shader the opcode goes on to Value, which has no entry for it and refuses.
      if (!pixel()) break;  // discard exists only in pixel shaders
      if (major_ == 1) {
        // The interpolated texture coordinates decide, not the texture register.
        const Param& d = ins.dst;
        // In ps 1.x only the first three components are tested; the later versions compare four.
        std::string r = d.type == kAddrOrTexture ? "z_tc[" + Num(d.number) + "]" : RegText(d);
        Line("if (any(lessThan(" + r + ".xyz, vec3(0.0)))) discard;");
      } else {
        Line("if (any(lessThan(" + DstName(ins.dst) + ", vec4(0.0)))) discard;");
      }
      return;
    }
    case kSetP: {
      // An empty mask is treated as all four components.
      uint32_t w = ins.dst.mask == 0 ? 15 : ins.dst.mask;
      static const char* const kFn[] = {nullptr, "greaterThan", "equal", "greaterThanEqual",
                                         "lessThan", "notEqual", "lessThanEqual", nullptr};
      // The low three bits of control choose the comparison; 0 and 7 have none and are refused.
      // With control 1 and a mask of x and y, this gives z_p0.xy = greaterThan(...).xy.
      const char* fn = kFn[ins.control & 7];
      if (!fn) Refuse("bad setp comparison");
      Line("z_p0." + Mask(w) + " = " + fn + "(" + S(Src(ins, 0)) + ", " + S(Src(ins, 1)) + ")." + Mask(w) + ";");
      return;
    }
    case kPhase:
      // Refuse throws, so control does not fall into the default case.
      Refuse("ps_1_4 phases are not supported");
    default:
      break;
  }
  if (pixel() && major_ == 1 && (op == kTex || op == kTexCoord)) {
    if (ins.dst.type != kAddrOrTexture) Refuse("unsupported destination register type " + Num(ins.dst.type));
    std::string d = Num(ins.dst.number);
    if (op == kTex) {
      // The coordinate's width follows the sampler, should a dcl have made it
      // a cube or volume sampler.
      std::string s = SamplerName(ins.dst.number);
      std::string k = sampler_types_[ins.dst.number] == 12 ? ".xy" : ".xyz";
      Line("z_tx[" + d + "] = texture(" + s + ", z_tc[" + d + "]" + k + ", Z_BIAS(" + d + "));");
    } else {
      Line("z_tx[" + d + "] = vec4(clamp(z_tc[" + d + "].xyz, 0.0, 1.0), 1.0);");
    }
    return;
  }
  if (Ps1TextureInstruction(op)) Refuse("ps_1_x texture instruction " + Num(op) + " is not supported");

  // Arithmetic and sampling, with ps 1.x co-issue pairs computed before
  // either destination is written.
  if (index + 1 < instructions_.size() && instructions_[index + 1].coissue) return;
  // The first half of a pair returned just above without writing anything, so this call writes
  // both. Computing both values first matters when one half reads what the other writes: if the
  // first sets r0 and the second reads it, the second must see the old r0.
  if (ins.coissue && index > 0) {
    const Ins& prev = instructions_[index - 1];
    Line("{");
    ++indent_;
    Line("vec4 z_va = " + Value(prev) + ";");
    Line("vec4 z_vb = " + Value(ins) + ";");
    Write(prev, "z_va");
    Write(ins, "z_vb");
    --indent_;
    Line("}");
    return;
  }
  // The braces limit z_va to this instruction, so the same name can be declared again for the next
  // one.
  Line("{");
  ++indent_;
  Line("vec4 z_va = " + Value(ins) + ";");
  Write(ins, "z_va");
  --indent_;
  Line("}");
}

// Builds the sampling expression from source 0 (coordinate) and source 1 (sampler). The sampler's
// type code sets the coordinate width, and then the opcode and the control field select the GLSL
// function.
std::string Translator::Sample(const Ins& ins) {
  const Param& coord = Src(ins, 0);
  const Param& sampler = Src(ins, 1);
  if (sampler.type != kSampler) Refuse("texture sample from register type " + Num(sampler.type));
  uint32_t q = sampler.number;
  auto it = sampler_types_.find(q);
  // A sampler without a recorded type is treated as two-dimensional.
  uint32_t t = it != sampler_types_.end() ? it->second : 12;
  std::string s = SamplerName(q);
  std::string c = S(coord);
  std::string k = t == 12 ? ".xy" : ".xyz";
  std::string coordinate = "(" + c + ")" + k;
  // Level-of-detail bias exists only in pixel shaders; a vertex shader samples
  // the base level, or the level a biased sample asks for.
  std::string bias = pixel() ? ", Z_BIAS(" + Num(q) + ")" : "";
  switch (ins.opcode) {
    case kTexLdd:
      // Both gradients are cut to the width of the coordinate, as textureGrad requires.
      return "textureGrad(" + s + ", (" + c + ")" + k + ", (" + S(Src(ins, 2)) + ")" + k + ", (" + S(Src(ins, 3)) +
             ")" + k + ")";
    case kTexLdl:
      return "textureLod(" + s + ", " + coordinate + ", (" + c + ").w)";
    default:
      break;
  }
  // Control 1 divides by w. textureProj does this itself for a 2D sampler given a vec4, while the
  // other types get an explicit division.
  if (ins.control == 1) {
    if (t == 12) return "textureProj(" + s + ", " + c + bias + ")";
    return "texture(" + s + ", (" + c + ").xyz / (" + c + ").w" + bias + ")";
  }
  // Control 2 takes w as a bias added to Z_BIAS; without a bias in the vertex stage, w becomes the
  // level itself.
  if (ins.control == 2) {
    if (!pixel()) return "textureLod(" + s + ", " + coordinate + ", (" + c + ").w)";
    return "texture(" + s + ", " + coordinate + ", (" + c + ").w + Z_BIAS(" + Num(q) + "))";
  }
  return "texture(" + s + ", " + coordinate + bias + ")";
}

// Returns a vec4 expression and leaves storing it to Write. Scalar results are wrapped in
// vec4(...) to fill all components. Operand text can occur several times in one expression, so
// what S and S1 return must have no side effects.
std::string Translator::Value(const Ins& ins) {
  const uint32_t op = ins.opcode;
  int need = SourceCount(op);
  bool vertex1 = !pixel() && major_ == 1;
  // Derivatives exist only in pixel shaders.
  if (need < 0 || ((op == kDsx || op == kDsy) && !pixel()))
    Refuse("unsupported opcode " + Num(op) + " in " + ShaderName());
  // Must stay ahead of the helpers below, which index the sources without a check.
  if (ins.sources.size() < static_cast<size_t>(need)) Refuse("opcode " + Num(op) + " with too few sources");
  auto s = [&](size_t k) { return S(ins.sources[k]); };
  auto x = [&](size_t k) { return S1(ins.sources[k]); };
  switch (op) {
    case kMov: case kMova: return s(0);
    case kAdd: return "(" + s(0) + " + " + s(1) + ")";
    case kSub: return "(" + s(0) + " - " + s(1) + ")";
    case kMad: return "(" + s(0) + " * " + s(1) + " + " + s(2) + ")";
    case kMul: return "(" + s(0) + " * " + s(1) + ")";
    case kRcp: return "vec4(1.0 / " + x(0) + ")";
    // inversesqrt is undefined for negative input, so the sign is dropped first; log and pow below
    // do the same.
    case kRsq: return "vec4(inversesqrt(abs(" + x(0) + ")))";
    case kDp3: return "vec4(dot((" + s(0) + ").xyz, (" + s(1) + ").xyz))";
    case kDp4: return "vec4(dot(" + s(0) + ", " + s(1) + "))";
    case kMin: return "min(" + s(0) + ", " + s(1) + ")";
    case kMax: return "max(" + s(0) + ", " + s(1) + ")";
    // The comparison gives a bool vector, and the vec4 constructor turns each component into 1.0
    // or 0.0.
    case kSlt: return "vec4(lessThan(" + s(0) + ", " + s(1) + "))";
    case kSge: return "vec4(greaterThanEqual(" + s(0) + ", " + s(1) + "))";
    case kExp: return "vec4(exp2(" + x(0) + "))";
    case kLog: return "vec4(log2(abs(" + x(0) + ")))";
    case kLit:
      // Notes that the text calls this helper, so that its definition can be included.
      helpers_.insert("lit");
      return "z_lit(" + s(0) + ")";
    case kDst:
      return "vec4(1.0, (" + s(0) + ").y * (" + s(1) + ").y, (" + s(0) + ").z, (" + s(1) + ").w)";
    // Source 0 is the weight of source 1, hence the reversed order. With sources 0.25, 8 and 4 the
    // result is 4 * 0.75 + 8 * 0.25 = 5.
    case kLrp: return "mix(" + s(2) + ", " + s(1) + ", " + s(0) + ")";
    case kFrc: return "fract(" + s(0) + ")";
    case kM4x4: case kM4x3: case kM3x4: case kM3x3: case kM3x2: {
      // rows is the number of dot products and three tells whether each uses xyz or all four
      // components. A 3x2 at constant 4 gives dots with constants 4 and 5, then 0.0 twice.
      int rows = (op == kM4x4 || op == kM3x4) ? 4 : (op == kM4x3 || op == kM3x3) ? 3 : 2;
      bool three = op == kM3x4 || op == kM3x3 || op == kM3x2;
      std::string a = s(0);
      std::string out = "vec4(";
      for (int i = 0; i < 4; ++i) {
        if (i) out += ", ";
        if (i >= rows) {
          out += "0.0";
          continue;
        }
        // A copy of the operand, so moving to the next row keeps its swizzle and modifier and
        // leaves the instruction unchanged.
        Param row = ins.sources[1];
        row.number += static_cast<uint32_t>(i);
        std::string b = S(row);
        out += three ? "dot((" + a + ").xyz, (" + b + ").xyz)" : "dot(" + a + ", " + b + ")";
      }
      return out + ")";
    }
    case kPow: return "vec4(pow(abs(" + x(0) + "), " + x(1) + "))";
    case kCrs: return "vec4(cross((" + s(0) + ").xyz, (" + s(1) + ").xyz), 0.0)";
    case kSgn: return "sign(" + s(0) + ")";
    case kAbs: return "abs(" + s(0) + ")";
    // The length comes from xyz only but scales all four components: (3, 0, 4, 10) has length 5
    // and becomes (0.6, 0, 0.8, 2).
    case kNrm: return "(" + s(0) + " * inversesqrt(dot((" + s(0) + ").xyz, (" + s(0) + ").xyz)))";
    case kSinCos: return "vec4(cos(" + x(0) + "), sin(" + x(0) + "), 0.0, 0.0)";
    case kTex: case kTexLdd: case kTexLdl: return Sample(ins);
    case kExpP:
      // Only vertex shader model 1 uses the helper; elsewhere this is the same text as kExp.
      if (!vertex1) return "vec4(exp2(" + x(0) + "))";
      helpers_.insert("expp");
      return "z_expp1(" + x(0) + ")";
    case kLogP:
      if (!vertex1) return "vec4(log2(abs(" + x(0) + ")))";
      helpers_.insert("logp");
      return "z_logp1(" + x(0) + ")";
    // mix with a bool vector selects per component, taking its second argument where true. A
    // component of exactly 0.5 is not greater, so it takes source 2.
    case kCnd: return "mix(" + s(2) + ", " + s(1) + ", greaterThan(" + s(0) + ", vec4(0.5)))";
    // Zero counts as true here, so a component equal to 0 takes source 1.
    case kCmp: return "mix(" + s(2) + ", " + s(1) + ", greaterThanEqual(" + s(0) + ", vec4(0.0)))";
    case kDp2Add: return "vec4(dot((" + s(0) + ").xy, (" + s(1) + ").xy) + " + x(2) + ")";
    case kDsx: return "dFdx(" + s(0) + ")";
    case kDsy: return "dFdy(" + s(0) + ")";
    default: Refuse("unsupported opcode " + Num(op) + " in " + ShaderName());
  }
}

}  // namespace talvo::hlsl::bytecode
