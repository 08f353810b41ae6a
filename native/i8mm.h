// The native int8 kernel library: plain exported functions with unmangled names,
// 32-bit counts and no error results. Every kernel picks its instruction set at run
// time from orvandel_native_tier(), so the program starts on any x86-64 CPU.
//
// Int8 operands: codes in [-127, 127], row-major rows of K values (K a multiple of
// 256), one f32 scale per 256 values per row; outputs are f32 and overwritten.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- CPU tier ------------------------------------------------------------------
// 0 portable, 1 AVX2+FMA+F16C, 2 AVX-512 F/DQ/BW/VNNI. Detected once, lowered (never
// raised) by the first character of ORV_NATIVE_TIER.
int orvandel_native_tier(void);
// AVX-512 F/DQ/BW/VNNI supported by CPU and OS; no cache, no environment.
int orvandel_i8mm_supported(void);
// orvandel_native_tier() > 0.
int orvandel_avx2_supported(void);
// The AMX-INT8 tile path may be used (ORVANDEL_NO_AMX unset, CPU bit, tile permission).
int i8mm_amx_usable(void);
// W [N x K] row-major into the AMX weight tile layout: tile (tn, tk) of 16 rows x 64
// columns at byte (tn*(K/64) + tk)*1024, byte i*64 + j*4 + l = W[tn*16 + j][tk*64 + 4i + l].
void i8mm_amx_pack_b(const int8_t* W, int8_t* Bp, int32_t N, int32_t K);
// Tiles [t0, t1) of i8mm_amx_pack_b (t = tn*(K/64) + tk), on the calling thread.
void i8mm_amx_pack_b_range(const int8_t* W, int8_t* Bp, int32_t K, long t0, long t1);
// The tile path of i8mm_gemm_pre without a tile copy of the weights, for a caller that
// splits it over threads of its own: the rows [0, Mfull) (Mfull a multiple of 16) as
// i8mm_amx_rowmajor_items(Mfull, N) items, items [i0, i1) on the calling thread. ap is
// i8mm_amx_pack_b of the activation codes (Mfull rows); the same bits as
// i8mm_gemm_pre. Only where i8mm_amx_rowmajor_usable() (tile unit usable, no test
// table installed), with K % 64 == 0 and N % 16 == 0.
int i8mm_amx_rowmajor_usable(void);
long i8mm_amx_rowmajor_items(int32_t Mfull, int32_t N);
void i8mm_amx_rowmajor_run(const int8_t* ap, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                           float* out, int32_t Mfull, int32_t N, int32_t K, long i0, long i1);

// ---- Per-thread scratch ---------------------------------------------------------
// The calling thread's buffer for slot (0..14), at least `bytes` long. Never null: a
// failed allocation stops the process with the out-of-memory panic.
void* stage_buf(int32_t slot, size_t bytes);

// ---- Int8 GEMM ----------------------------------------------------------------
// out[m*N + n] = sum_b (float(dot_b(m, n)) * lhs_scale[m*nb + b]) * rhs_scale[n*nb + b].
// bp is the AMX tile copy of rhs (i8mm_amx_pack_b) or null; without it the tile path
// reads rhs as stored and arranges the activation rows in tiles instead (same bits).
void i8mm_gemm_pre(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                   const int32_t* wsum, const int8_t* bp, float* out, int32_t M, int32_t N, int32_t K);
void i8mm_gemm_ws(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                  const int32_t* wsum, float* out, int32_t M, int32_t N, int32_t K);
void i8mm_gemm(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale, float* out,
               int32_t M, int32_t N, int32_t K);
void i8mm_gemm_f32_pre(const float* lhs, const int8_t* rhs, const float* rhs_scale, const int32_t* wsum,
                       const int8_t* bp, float* out, int32_t M, int32_t N, int32_t K);
void i8mm_gemm_f32_ws(const float* lhs, const int8_t* rhs, const float* rhs_scale, const int32_t* wsum, float* out,
                      int32_t M, int32_t N, int32_t K);
void i8mm_gemm_f32(const float* lhs, const int8_t* rhs, const float* rhs_scale, float* out, int32_t M, int32_t N,
                   int32_t K);
// Weights whose codes are made on demand: rows(ctx, r0, r1, dst) writes the codes of
// weight rows [r0, r1) (K each) to dst; any thread may call it, at once.
struct OrvRowSrc {
  const void* ctx;
  void (*rows)(const void* ctx, int32_t r0, int32_t r1, int8_t* dst);
};
// i8mm_gemm_pre (same bits) on weights from a source: on tier 2 without a tile unit the
// codes are made a few rows at a time inside the GEMM (each tile of rows once, for all
// activation rows); elsewhere all of them first, into a per-thread buffer.
void i8mm_gemm_src(const int8_t* lhs, const float* lhs_scale, const OrvRowSrc* src, const float* rhs_scale,
                   const int32_t* wsum, float* out, int32_t M, int32_t N, int32_t K);
void i8mm_gemm_f32_src(const float* lhs, const OrvRowSrc* src, const float* rhs_scale, const int32_t* wsum,
                       float* out, int32_t M, int32_t N, int32_t K);

// ---- Fused SwiGLU feed-forward ---------------------------------------------------
// out = down( quant( silu(in * gate^T) * (in * up^T) ) ); gW/uW FFN x DIM, dW DIM x FFN.
void ffn_swiglu_i8mm_pre(const int8_t* in_q, const float* in_s, const int8_t* gW, const float* gS,
                         const int8_t* uW, const float* uS, const int8_t* dW, const float* dS,
                         const int32_t* gsum, const int32_t* usum, const int32_t* dsum, const int8_t* gbp,
                         const int8_t* ubp, const int8_t* dbp, float* out, int32_t M, int32_t DIM, int32_t FFN);
void ffn_swiglu_i8mm_ws(const int8_t* in_q, const float* in_s, const int8_t* gW, const float* gS, const int8_t* uW,
                        const float* uS, const int8_t* dW, const float* dS, const int32_t* gsum,
                        const int32_t* usum, const int32_t* dsum, float* out, int32_t M, int32_t DIM, int32_t FFN);
void ffn_swiglu_i8mm(const int8_t* in_q, const float* in_s, const int8_t* gW, const float* gS, const int8_t* uW,
                     const float* uS, const int8_t* dW, const float* dS, float* out, int32_t M, int32_t DIM,
                     int32_t FFN);
void ffn_swiglu_i8mm_f32_pre(const float* in_f32, const int8_t* gW, const float* gS, const int8_t* uW,
                             const float* uS, const int8_t* dW, const float* dS, const int32_t* gsum,
                             const int32_t* usum, const int32_t* dsum, const int8_t* gbp, const int8_t* ubp,
                             const int8_t* dbp, float* out, int32_t M, int32_t DIM, int32_t FFN);
// ffn_swiglu_i8mm_f32_pre where any of the three weights may come from a source (its
// codes pointer then unused): the same bits.
void ffn_swiglu_i8mm_f32_src(const float* in_f32, const int8_t* gW, const OrvRowSrc* gSrc, const float* gS,
                             const int8_t* uW, const OrvRowSrc* uSrc, const float* uS, const int8_t* dW,
                             const OrvRowSrc* dSrc, const float* dS, const int32_t* gsum, const int32_t* usum,
                             const int32_t* dsum, const int8_t* gbp, const int8_t* ubp, const int8_t* dbp, float* out,
                             int32_t M, int32_t DIM, int32_t FFN);
void ffn_swiglu_i8mm_f32_ws(const float* in_f32, const int8_t* gW, const float* gS, const int8_t* uW,
                            const float* uS, const int8_t* dW, const float* dS, const int32_t* gsum,
                            const int32_t* usum, const int32_t* dsum, float* out, int32_t M, int32_t DIM,
                            int32_t FFN);
void ffn_swiglu_i8mm_f32(const float* in_f32, const int8_t* gW, const float* gS, const int8_t* uW, const float* uS,
                         const int8_t* dW, const float* dS, float* out, int32_t M, int32_t DIM, int32_t FFN);

// ---- AVX2 fallbacks (tier 1; the dispatchers above reach them) ---------------------
// Rows m0 .. M-1 of the GEMM above; rows below m0 are left alone.
void avx2_gemm_rows(const int8_t* lhs, const float* lhs_scale, const int8_t* rhs, const float* rhs_scale,
                    float* out, int32_t m0, int32_t M, int32_t N, int32_t K);
// out[nStart .. nEnd-1] of the one-row product; no threads.
void i8mm_gemv_rows_avx2(const int8_t* act, const float* act_scale, const int8_t* rhs, const float* rhs_scale,
                         float* out, int32_t N, int32_t K, int32_t nStart, int32_t nEnd);

// ---- Attention rows over the KV cache (tier 1 and up) -------------------------------
// fp16 rows hold binary16 bit patterns; q8 rows hold u8 codes with one f16 scale and
// one f16 minimum per 32 values (value = scale * code + minimum), blk0 = head offset / 32.
float orv_attn_dot_f16(const float* q, const uint16_t* k, int32_t n);
void orv_attn_axpy_f16(float* out, const uint16_t* v, float w, int32_t n);
float orv_attn_dot_q8(const float* q, const uint8_t* kq, const uint16_t* ksc, const uint16_t* kmn, int32_t blk0,
                      int32_t n);
void orv_attn_axpy_q8(float* out, const uint8_t* vq, const uint16_t* vsc, const uint16_t* vmn, int32_t blk0,
                      float w, int32_t n);

// ---- Attention over f32 KV rows -----------------------------------------------------
// nr query rows (1 .. 4) of nq queries each share the key and value rows: query i of
// row r at q + r * qstride + i * hd; key row t at k + t * stride (values alike).
// scores[r * sstride + i * ld + t] = s * scale for t < len, where s is the four-lane
// fused multiply-add dot of the query and key row t (lane l sums the products of the
// values j with j mod 4 = l, in order, from 0) folded as (l0 + l1) + (l2 + l3); hd a
// multiple of 4, at most 512.
// out[r * ostride + i * hd + j] = the sum over t from lo[r] to hi[r] - 1 in order of
// w[r * sstride + i * ldw + t] * v_t[j] (each product rounded, then added, from 0); hd
// a multiple of 16. AVX-512 on tier 2, the same bits from portable code otherwise.
constexpr int kAttnF32MaxHead = 512, kAttnF32MaxRows = 4;
void orv_attn_scores_f32x4(const float* q, size_t qstride, int nr, int nq, const float* k, size_t stride, int len,
                           int hd, float scale, float* scores, size_t sstride, size_t ld);
void orv_attn_values_f32(float* out, size_t ostride, int nr, int nq, const float* v, size_t stride, const int* lo,
                         const int* hi, int hd, const float* w, size_t sstride, size_t ldw);

// y[i] = expf(x[i]) as the C library computes it on machines with fused multiply-adds
// (its table-driven form: see native/avx512/expf.cpp); AVX-512 on tier 2, the same
// operations one value at a time otherwise (lanes with |x| >= 88 call the library).
void orv_expf(const float* x, float* y, size_t n);
// y[i] = engine::javamath::exp(x[i]), and y[i] = float(v / (1 + engine::javamath::exp(-v)))
// with v = double(x[i]) (the engines' SiLU), bit for bit: AVX-512 on tier 2, the scalar
// functions otherwise.
void orv_exp_fdlibm(const double* x, double* y, size_t n);
void orv_silu_f32(const float* x, float* y, size_t n);
// The index of the first value equal to the largest of x[0 .. n) that are not NaN (n
// when there is none): two passes, the largest value then its first place (vectors on
// tiers 1 and 2, the same index).
size_t orv_first_max_f32(const float* x, size_t n);
// Scores of nr queries (1 to 4, query r at q + r * qstride, hd values) against len keys
// stored transposed (value d of key j at kt[d * len + j]): scores[r * len + j] = s * scale
// with s the sum over d in increasing order, from 0, of the rounded products q_d * k_d.
// AVX-512 on tier 2, the same operations one key at a time otherwise.
void orv_vit_scores_f32(const float* q, size_t qstride, int nr, const float* kt, int len, int hd, float scale,
                        float* scores);
// Softmax weights in place of nq score rows in each of nr query rows: row r, query i at
// w + r * sstride + i * ld over the positions [lo[r], hi[r]); the bits of the scalar
// loop m = largest score from -FLT_MAX (a NaN never taken), w = expf(w - m) with
// orv_expf's exp, the w added in position order into a float sum from 0, then each w
// divided by the sum.
void orv_attn_softmax_f32(float* w, size_t sstride, size_t ld, int nr, int nq, const int* lo, const int* hi);

// RMS normalisation of rows rows (1 to 8) of n values, row r at x + r * n, written to
// out + r * n (out may be x): sum = the in-order double sum of double(x_i)^2 from 0,
// inv = float(1 / sqrt(sum / n + eps)), out_i = (inv * x_i) * w_i in float (inv * x_i
// when w is null). AVX-512 on tier 2, the same operations row after row otherwise.
void orv_rms_rows_f32(float* out, const float* x, size_t n, int rows, const float* w, float eps);

// ---- Activations -----------------------------------------------------------------------
// gate[i] = ((0.5 x) (1 + tanhf(0.7978845834 (x + ((0.044715 x) x) x)))) * up[i] with
// x = gate[i], for i < n, every operation in f32 in that order (tanhf of the C library;
// the tier-2 form computes the same function sixteen values at a time).
void orv_gelu_tanh_mul(float* gate, const float* up, size_t n);

// ---- GEMV family ---------------------------------------------------------------------
// Activations in the q8 format: codes (K per row), act_scale (one per 256), act_sum (one
// per 32: the sum of those codes). The AVX-512 forms run on tier 2 only; below it the
// same results come from portable code (the pack GEMV from the AVX2 kernel on tier 1).
// Every kernel overwrites exactly its output range: out[4g + r] for groups
// gStart <= g < gEnd, or out[n] for rows nStart <= n < nEnd.

// Four-row interleaved repacks: nb blocks of 256 (nblk blocks of 32 for Q4_0) per row.
void q4kil_repack4(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3, int32_t nb,
                   uint8_t* dst);
void q5kil_repack4(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3, int32_t nb,
                   uint8_t* dst);
void q6kil_repack4(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3, int32_t nb,
                   uint8_t* dst);
void q40il_repack4(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3, int32_t nblk,
                   uint8_t* dst);
// GEMV over interleaved groups; packed points at group 0.
void q4kil_gemv(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                int32_t K, int32_t gStart, int32_t gEnd);
void q5kil_gemv(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                int32_t K, int32_t gStart, int32_t gEnd);
void q6kil_gemv(const uint8_t* packed, const int8_t* act, const float* act_scale, float* out, int32_t K,
                int32_t gStart, int32_t gEnd);
// M activation rows (strides K, K/256, K/32): out[m*outStride + 4g + r].
void q4kil_gemv_multi(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum,
                      float* out, int32_t M, int32_t outStride, int32_t K, int32_t gStart, int32_t gEnd);
void q5kil_gemv_multi(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum,
                      float* out, int32_t M, int32_t outStride, int32_t K, int32_t gStart, int32_t gEnd);
void q6kil_gemv_multi(const uint8_t* packed, const int8_t* act, const float* act_scale, float* out, int32_t M,
                      int32_t outStride, int32_t K, int32_t gStart, int32_t gEnd);
void q40il_gemv(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                int32_t K, int32_t gStart, int32_t gEnd);

// Q4_K rows in groups of sixteen, for several activation rows at once (the products of
// a block of prompt rows): q4k16_repack lays out sixteen consecutive rows of K values
// (q4k16_group_bytes(K) bytes); q4k16_gemv_multi multiplies groups [gStart, gEnd) by M
// activation rows (strides K, K/256, K/32) into out[m*outStride + 16g + r], each value
// the bits q4k_gemv_fast gives for that row and activation row.
size_t q4k16_group_bytes(int32_t K);
void q4k16_repack(const uint8_t* rows, int32_t K, uint8_t* dst);
void q4k16_gemv_multi(const uint8_t* packed, const int8_t* act, const float* act_scale, const int32_t* act_sum,
                      float* out, int32_t M, int32_t outStride, int32_t K, int32_t gStart, int32_t gEnd);
// Q4_0 and Q8_0 rows likewise, K a multiple of 32, each value with the bits
// q40_gemv_fast / q80_gemv_fast give for that row and activation row. Their activation
// rows are records, one per 32-value block of the q8 row padded to P = K rounded up to
// 256: the block's 32 codes, then as int32 -128 and -8 times their sum (what the Q8_0
// and Q4_0 codes' offsets add to the block's integer sum), then the row's scale for the
// block as f32 and four zero bytes. raw16_act_bytes(K) bytes a row (row m of a call at
// act + m * raw16_act_bytes(K)); raw16_act_row writes one from a q8 row's codes, scales
// and 32-value sums (P, P / 256 and P / 32 of them).
constexpr size_t kRaw16ActRecord = 48;
size_t raw16_act_bytes(int32_t K);
void raw16_act_row(const int8_t* q, const float* s, const int32_t* sum, int32_t K, uint8_t* rec);
size_t q40x16_group_bytes(int32_t K);
size_t q80x16_group_bytes(int32_t K);
void q40x16_repack(const uint8_t* rows, int32_t K, uint8_t* dst);
void q80x16_repack(const uint8_t* rows, int32_t K, uint8_t* dst);
void q40x16_gemv_multi(const uint8_t* packed, const uint8_t* act, float* out, int32_t M, int32_t outStride, int32_t K,
                       int32_t gStart, int32_t gEnd);
void q80x16_gemv_multi(const uint8_t* packed, const uint8_t* act, float* out, int32_t M, int32_t outStride, int32_t K,
                       int32_t gStart, int32_t gEnd);

// One activation row times int8 pack rows [nStart, nEnd); wsum (nullable) as in the GEMM.
void i8mm_gemv_rows(const int8_t* act, const float* act_scale, const int8_t* rhs, const float* rhs_scale, float* out,
                    int32_t N, int32_t K, int32_t nStart, int32_t nEnd);
void i8mm_gemv_rows_ws(const int8_t* act, const float* act_scale, const int8_t* rhs, const float* rhs_scale,
                       const int32_t* wsum, float* out, int32_t N, int32_t K, int32_t nStart, int32_t nEnd);
// i8mm_gemv_rows_ws for M activation rows (codes K apart, scales K/256 apart), row m's
// outputs at outs[m]; on tier 2 each group of weight blocks is loaded once for all of
// them. Every output has the single-row bits.
void i8mm_gemv_rows_multi(const int8_t* act, const float* act_scale, int32_t M, const int8_t* rhs,
                          const float* rhs_scale, const int32_t* wsum, float* const* outs, int32_t N, int32_t K,
                          int32_t nStart, int32_t nEnd);

// Raw GGML rows: row n starts at w + n * (bytes per row of K values).
void q4k_gemv_fast(const uint8_t* w, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                   int32_t K, int32_t nStart, int32_t nEnd);
void moe_gemv_q4k(const uint8_t* w, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                  int32_t K, int32_t nStart, int32_t nEnd);
void q5k_gemv_fast(const uint8_t* w, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                   int32_t K, int32_t nStart, int32_t nEnd);
void q6k_gemv_fast(const uint8_t* w, const int8_t* act, const float* act_scale, float* out, int32_t K, int32_t nStart,
                   int32_t nEnd);
void moe_gemv_q6k(const uint8_t* w, const int8_t* act, const float* act_scale, float* out, int32_t K, int32_t nStart,
                  int32_t nEnd);
void q40_gemv_fast(const uint8_t* w, const int8_t* act, const float* act_scale, const int32_t* act_sum, float* out,
                   int32_t K, int32_t nStart, int32_t nEnd);
void q80_gemv_fast(const uint8_t* w, const int8_t* act, const float* act_scale, float* out, int32_t K, int32_t nStart,
                   int32_t nEnd);
void iq4nl_gemv_fast(const uint8_t* w, const int8_t* act, const float* act_scale, float* out, int32_t K,
                     int32_t nStart, int32_t nEnd);
void iq2xs_gemv_fast(const uint8_t* w, const int8_t* act, const float* act_scale, float* out, int32_t K,
                     int32_t nStart, int32_t nEnd);

// ---- Delta-net scan and f32 GEMM --------------------------------------------------------
// T tokens of a gated delta-net layer's middle part (convolution ring, causal convolution
// with SiLU, q/k normalisation, gated delta rule, gated RMS norm) for one sequence;
// convRing, ssmState, *convCount and normed are updated. Scratch: stage slots 10 and 11.
void ssm_scan_f32(const float* qkv, const float* alpha, const float* beta, const float* z, const float* convW,
                  const float* ssmA, const float* ssmDt, const float* ssmNorm, float* convRing, float* ssmState,
                  int32_t* convCount, float* normed, int32_t T, int32_t kh, int32_t vh, int32_t hd, int32_t convK,
                  int32_t gdnConsec, float eps);
// A caller's own threads for a kernel's loops: run(ctx, n, body, body_ctx) calls
// body(body_ctx, s, e) over a partition of [0, n) and returns once every part is done.
struct OrvLoops {
  void* ctx;
  void (*run)(void* ctx, int n, void (*body)(void* body_ctx, int s, int e), void* body_ctx);
};
// ssm_scan_f32 with its loops on the caller's threads (null: the OpenMP team). Every
// item is computed alike either way, so the results are the same.
void ssm_scan_f32_on(const OrvLoops* loops, const float* qkv, const float* alpha, const float* beta, const float* z,
                     const float* convW, const float* ssmA, const float* ssmDt, const float* ssmNorm, float* convRing,
                     float* ssmState, int32_t* convCount, float* normed, int32_t T, int32_t kh, int32_t vh,
                     int32_t hd, int32_t convK, int32_t gdnConsec, float eps);
// Y[i*out + o] = bias[o] (0 when null) + sum_k X[i*in + k] * W[o*in + k], no fused multiply-add.
// AVX-512 on tier 2 and AVX2 on tier 1, blocked for the caches and spread over the
// OpenMP team; every tier gives the bits of vit_gemm_f32_ref, the portable loop.
void vit_gemm_f32(const float* X, const float* W, const float* bias, float* Y, int32_t n, int32_t in, int32_t out);
void vit_gemm_f32_ref(const float* X, const float* W, const float* bias, float* Y, int32_t n, int32_t in,
                      int32_t out);
// y[o] = bias[o] (0 when null) + sum_k x[k] * W[o * ldw + k] for o in [0, out), added in
// input order (each product rounded, then added): the one-row vit_gemm_f32 with rows of W
// ldw apart. One thread; AVX-512 on tier 2, AVX2 on tier 1, the plain loop otherwise, all
// with the same bits.
void vit_gemv_f32(const float* x, const float* W, int64_t ldw, const float* bias, float* y, int32_t in, int32_t out);
// y[j] = the sum over r = 0 .. rows-1, in that order and starting from 0, of a[r] *
// B[r * ldb + j], for j in [0, n) (each product rounded, then added). One thread; AVX-512
// on tier 2, AVX2 on tier 1, the plain loop otherwise, all with the same bits.
void vit_colsum_f32(const float* a, const float* B, int64_t ldb, int32_t rows, int32_t n, float* y);

// ---- Document trunk attention -------------------------------------------------------------
// One head, nq queries (query i at q + i * hd) against the n keys and values, no mask.
// kt holds the keys in blocks of 16: kt[(b * hd + d) * 16 + j] = value d of key 16b + j
// (keys past n zero); v holds value row t at v + t * hd. Query i's result goes to
// out + i * ostride: s_t = dot(q, k_t) * scale with the dot in eight lanes (lane m sums
// the products of values m, m + 8, ... in order from 0, the lanes then added 0 to 7);
// m = the largest s_t (a NaN never taken); e_t = float(exp(double(s_t - m))) with the C
// library's exp; total = the in-order double sum of the e_t; inv = float(1 / total);
// out = the in-order sum from 0 of (inv * e_t) * v_t, no fused multiply-add anywhere.
// sc: scratch of kVitAttnScratchRows * (n rounded up to 16) floats (queries go in groups
// of up to sixteen; one more row leaves room to start on a 64-byte boundary). AVX-512 on
// tier 2 for hd a multiple of 16 up to kVitAttnMaxHead, AVX2 on tier 1 (and for the other
// widths on tier 2), the same bits everywhere.
constexpr int kVitAttnMaxHead = 512, kVitAttnScratchRows = 17;
void orv_vit_attn_head(const float* q, int nq, const float* kt, const float* v, int n, int hd, float scale,
                       float* sc, float* out, size_t ostride);

// ---- Decoder attention over an fp16 cache ----------------------------------------------
// One query q (hd values) against cache rows t = 0 .. len-1, row t's hd binary16 values at
// k + t * stride: sc[t] = scale * acc_t, where acc_t starts at 0 and adds q[d] * f(k_t[d])
// for d = 0 .. hd-1 in that order (product rounded, then added; f: the exact widening,
// half: its table of all 65536 patterns). AVX2 on tier 1 and up, the plain loop
// otherwise, the same bits.
void orv_f16_attn_scores(const float* q, const uint16_t* k, size_t stride, size_t len, size_t hd, float scale,
                         const float* half, float* sc);
// out[d] for d < hd: from 0, add (inv * e[t]) * f(v_t[d]) for t = 0 .. len-1 in that
// order, row t at v + t * stride (each weight and product rounded, then added). AVX2 on
// tier 1 and up, the plain loop otherwise, the same bits.
void orv_f16_attn_values(const float* e, float inv, const uint16_t* v, size_t stride, size_t len, size_t hd,
                         const float* half, float* out);
// The same two steps over a cache already widened to f32, for a block of queries that
// read the same rows: the scores from kt[d * kt_stride + t] (dimension by dimension;
// kt_stride at least len rounded up to 8, the values past len read but unused), the
// values from vw[t * hd + d]. Each result that is not NaN has the bits of the fp16 forms
// above; the return value says whether any is NaN, and the caller then takes the fp16
// form's results (which NaN survives where two meet is the fp16 forms' to say).
bool orv_f32t_attn_scores(const float* q, const float* kt, size_t kt_stride, size_t len, size_t hd, float scale,
                          float* sc);
bool orv_f32_attn_values(const float* e, float inv, const float* vw, size_t len, size_t hd, float* out);
// Cache rows t0 .. t1 - 1 of one head widened to f32 for the forms above: key row t's
// value d (at k + t * stride + d) to kt[d * kt_stride + t], value row t's to vw[t * hd + d]
// (v likewise), each the exact widening (half: its table of all 65536 patterns; the
// vector conversion on tier 1 and up, which gives the same values).
void orv_f16_widen_rows(const uint16_t* k, const uint16_t* v, size_t stride, size_t t0, size_t t1, size_t hd,
                        const float* half, float* kt, size_t kt_stride, float* vw);
// Both steps for nq (1 to 4) queries at once over the same widened rows, query i reading
// positions 0 .. len + i - 1 (consecutive rows of a block; kt_stride at least len + nq - 1
// rounded up to 8): query i at q + i * qstride, its scores at sc + i * sstride, its
// weights at e + i * estride with inv[i], its output at out + i * ostride. Each query's
// results are those of the one-query forms above, the NaN report covering them all.
bool orv_f32t_attn_scores_rows(const float* q, size_t qstride, size_t nq, const float* kt, size_t kt_stride,
                               size_t len, size_t hd, float scale, float* sc, size_t sstride);
bool orv_f32_attn_values_rows(const float* e, size_t estride, const float* inv, size_t nq, const float* vw, size_t len,
                              size_t hd, float* out, size_t ostride);

}  // extern "C"
