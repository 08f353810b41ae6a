// Weight bytes one position of the dense decoder reads: the projections as they are used
// (int8 packs, or the attention and logits matrices as held, f32 copies or the file's
// rows, with the file's feed-forward rows), plus one embedding row. Shared by the speech decoder's bench cases.
#pragma once

#include "engine/dense.h"
#include "engine/quant.h"

namespace orvbench {

inline double denseBytesPerPosition(const engine::dense::DenseModel& m) {
  double b = 0;
  const auto pack = [](const kernels::PackedWeight& p) {
    return double(p.n) * double(p.k) * (1.0 + 4.0 / 256 + (p.wsum.empty() ? 0.0 : 4.0 / 256));
  };
  const double qd = double(m.heads * m.hd), kd = double(m.kvDim()), D = double(m.dim), F = double(m.ffn);
  for (std::size_t l = 0; l < m.layers; ++l) {
    if (m.native) {
      const auto& n = *m.native;
      for (const auto* p : {&n.q[l], &n.k[l], &n.v[l], &n.o[l], &n.gate[l], &n.up[l], &n.down[l]}) b += pack(*p);
    } else {
      b += qd * double(m.q_w[l].row_bytes) + kd * double(m.k_w[l].row_bytes + m.v_w[l].row_bytes) +
           D * double(m.o_w[l].row_bytes);
      b += double(engine::quant::rowBytes(m.gate_ffn[l].ty, m.dim)) * F;
      b += double(engine::quant::rowBytes(m.up_ffn[l].ty, m.dim)) * F;
      b += double(engine::quant::rowBytes(m.down_ffn[l].ty, m.ffn)) * D;
    }
  }
  b += m.native ? pack(m.native->lm) : double(m.vocab) * double(m.output_w.row_bytes);
  return b + double(engine::quant::rowBytes(m.embd.ty, m.dim));
}

}  // namespace orvbench
