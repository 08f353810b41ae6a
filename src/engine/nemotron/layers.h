// The per-position pieces of the Mamba-2 and attention layers, shared by the token step
// and the prompt block (which runs them position after position).
#pragma once

#include <cstddef>

#include "engine/nemotron/model.h"

namespace engine::nemotron {

// Causal depthwise convolution of channels [c0, c1) for one position: the three previous
// raw inputs (r0 oldest) and this one (xbc), SiLU into cv; the window then shifted to
// keep raw inputs.
void convChannels(const float* w, const float* b, float* r0, float* r1, float* r2, const float* xbc, float* cv,
                  std::size_t c0, std::size_t c1);

// convChannels for rows positions in order (the same bits): row r's raw input at xbc +
// r * in_stride, its output at cv + r * cv_stride.
struct ConvRows {
  const float* w;
  const float* b;
  float *r0, *r1, *r2;
  const float* xbc;
  std::size_t in_stride;
  float* cv;
  std::size_t cv_stride, rows;
};
void convChannelsRows(const ConvRows& cr, std::size_t c0, std::size_t c1);

// The selective scan of heads [h0, h1) of layer l for one position: raw_dt (one per
// head), the convolution output cv (x, then B and C of each group), state st, output y.
void scanHeads(const Model& m, std::size_t l, const float* raw_dt, const float* cv, float* st, float* y,
               std::size_t h0, std::size_t h1);

// The scan of head h of layer l for rows positions in order (what scanHeads gives row
// after row): row r's raw dt at raw_dt + r * dt_stride, its convolution output at
// cv + r * cv_stride, its output at y + r * y_stride; dt and dA have room for rows values.
struct BlockScan {
  const float* raw_dt;
  std::size_t dt_stride;
  const float* cv;
  std::size_t cv_stride;
  float* st;
  float* y;
  std::size_t y_stride, rows;
  float* dt;
  float* dA;
};
void scanHeadBlock(const Model& m, std::size_t l, std::size_t h, const BlockScan& b);

// Group g of one position's scan output gated with SiLU(z) and RMS-normed in place.
void gateNormGroup(const Model& m, std::size_t l, const float* z, float* y, std::size_t g);
// Every group of one position (gateNormGroup for each, the same bits).
void gateNormRow(const Model& m, std::size_t l, const float* z, float* y);

// The expert choice of one position from its router logits (E values): sigmoid
// probabilities, the top K by probability plus routing bias (the lowest index wins a
// tie), their probabilities as weights, normalised and scaled as the model says.
void chooseExperts(const Model& m, std::size_t l, const float* logit, std::size_t* idx, float* wts);

// Attention of heads [h0, h1) of one query row over key/value rows [0, T) (kv_w values
// apart, kv head h / group): scores in sc (h * T + p), outputs into att (h * hd).
struct AttnRow {
  const float* q;
  const float* K;
  const float* V;
  std::size_t T, kv_w, hd, group;
  float* sc;
  float* att;
};
void attendHeads(const AttnRow& a, std::size_t h0, std::size_t h1);

}  // namespace engine::nemotron
