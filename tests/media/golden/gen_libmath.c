/* Writes golden vectors for media::libmath from Debian's musl 1.2.3 (link with
 * musl-gcc -static; see gen_libmath.sh). Run by hand; the output is committed and
 * read by tests/media/libmath_test.cpp.
 *
 * Line format, values as hex bit patterns (integers n in decimal):
 *   sin|cos|log|log10|tanh <x> <result>                 (double)
 *   pow <x> <y> <result>
 *   remPio2 <x> <n> <y0> <y1>                            (|x| > pi/4 and below the large range)
 *   expf|sinf|tanhf|expm1f <x> <result>                  (float)
 *   kSinf|kCosf <x double> <result float>
 *   remPio2f <x float> <n> <y double>
 *   scalbnf <n> <x> <result>
 *
 * musl 1.2.3 has the table-driven expf; the classic fdlibm-derived expf that
 * media::libmath keeps is computed here by refExpf (written in the fdlibm form, a
 * different arrangement of the same operations) and checked to lie within one ulp
 * of musl's expf.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Internal musl routines, reachable in a static link. */
int __rem_pio2(double, double *);
/* The float reduction returns its remainder in one double, the double one in a head and a tail.
   That is why their output lines have one and two y columns. */
int __rem_pio2f(float, double *);
float __sindf(double);
float __cosdf(double);

/* Shared by all emitters; main opens it before the first of them runs. */
static FILE *out;
/* One stream feeds every random input, so adding or removing a draw changes all vectors written
   after it. The state must not be zero, which xorshift would map to zero for good. */
static uint64_t rng = 0x9E3779B97F4A7C15ull;
/* Runs parallel to names, with nnames as the next free slot. The emitters use 15 different names,
   within the 32 slots. */
static int counts[32];
static const char *names[32];
static int nnames;

static void count(const char *f) {
	for (int i = 0; i < nnames; i++)
		if (strcmp(names[i], f) == 0) { counts[i]++; return; }
	/* Keeps the pointer and not a copy, so callers must pass strings that outlive the run; here
	   they are literals. */
	names[nnames] = f;
	counts[nnames++] = 1;
}

static uint64_t next(void) {
	rng ^= rng << 13;
	rng ^= rng >> 7;
	rng ^= rng << 17;
	return rng;
}
/* The top 53 bits scaled by 2^-53 give a fraction from 0 up to but not including 1, each value
   exact in a double. */
static double unif(double lo, double hi) { return lo + (hi - lo) * ((next() >> 11) * 0x1p-53); }
/* These four copy bits and do not convert values, so the sign of zero and the payload of a NaN
   survive into the output. */
static uint64_t bd(double x) { uint64_t u; memcpy(&u, &x, 8); return u; }
static double db(uint64_t u) { double x; memcpy(&x, &u, 8); return x; }
static uint32_t bf(float x) { uint32_t u; memcpy(&u, &x, 4); return u; }
static float fb(uint32_t u) { float x; memcpy(&x, &u, 4); return x; }
/* The cast comes before the shift, which would otherwise lose the high word. words(0x3ff00000, 0)
   is 1.0. */
static double words(uint32_t hi, uint32_t lo) { return db((uint64_t)hi << 32 | lo); }
/* Picks the exponent evenly from e0 to e1, both included, so small magnitudes turn up as often as
   large ones. The mantissa runs from 1 up to 2, so values reach towards 2^(e1 + 1): logUnif(-60,
   -1) goes up to about 1, not 0.5. */
static double logUnif(int e0, int e1) {
	int e = e0 + (int)(next() % (uint64_t)(e1 - e0 + 1));
	double m = ldexp(1.0 + unif(0, 1), e);
	return (next() & 1) ? m : -m;
}
/* Any bit pattern except NaN, so infinities and subnormals can occur. NaN inputs come from the
   lists of special values. */
static double randomBits(void) {
	double d;
	do d = db(next()); while (isnan(d));
	return d;
}
static float randomBitsF(void) {
	float f;
	do f = fb((uint32_t)next()); while (isnan(f));
	return f;
}

/* ---- classic single-precision exponential, fdlibm form ---- */
static const float halF[2] = {0.5f, -0.5f};
/* Indexed by the sign bit, so that subtracting entry 1 adds ln 2 for a negative x. The high part
   has few enough bits for k times it to be exact; the low part holds the rest. */
static const float ln2HI[2] = {6.9314575195e-01f, -6.9314575195e-01f};
static const float ln2LO[2] = {1.4286067653e-06f, -1.4286067653e-06f};

/* Splits x into k * ln 2 + r with r at most about half of ln 2, approximates e^r by a rational
   form and scales by 2^k. For x = 10, k is 14 and r about 0.296: 1.3444 * 16384 is about 22026. */
static float refExpf(float x) {
	/* volatile has each of these stored and read back as a float, so no extra precision passes
	   through them from one statement to the next. */
	volatile float hi = 0, lo = 0, t, c, y;
	int k = 0, xsb;
	uint32_t hx = bf(x);
	xsb = (hx >> 31) & 1;
	hx &= 0x7fffffff;
	if (hx > 0x7f800000) return x;
	/* From about 88.72 on the result exceeds the float range; the product overflows to infinity,
	   and an infinite x takes this path too. */
	if (hx >= 0x42b17218 && !xsb) return x * 0x1p127f;
	/* Below about -103.97 the result is less than half the smallest subnormal. Negative infinity
	   ends here as well. */
	if (xsb && hx >= 0x42cff1b5) return 0.0f;
	if (hx > 0x3eb17218) {
		if (hx <= 0x3f851592) {
			hi = x - ln2HI[xsb];
			lo = ln2LO[xsb];
			/* 1 for a positive x and -1 for a negative one. x = -1 gives hi of about -0.307, e^r
			   of about 0.7358, and half of that is 0.3679. */
			k = 1 - xsb - xsb;
		} else {
			/* The cast truncates towards zero, so adding a half with the sign of x rounds to the
			   nearest k. */
			k = (int)(1.4426950216e+00f * x + halF[xsb]);
			t = (float)k;
			hi = x - t * ln2HI[0];
			lo = t * ln2LO[0];
		}
		/* The rounded remainder feeds the polynomial; hi and lo stay as they are, so that the last
		   step can bring back what this subtraction lost. */
		x = hi - lo;
	} else if (hx > 0x39000000) {
		k = 0;
	} else {
		/* Up to 2^-13 the square term is too small to change the rounded sum. */
		return 1.0f + x;
	}
	t = x * x;
	c = x - t * (1.6666625440e-1f + t * -2.7667332906e-3f);
	if (k == 0) return 1.0f - ((x * c) / (c - 2.0f) - x);
	y = 1.0f - ((lo - (x * c) / (2.0f - c)) - hi);
	if (k >= -125) {
		/* 2^128 is no finite float: its exponent field would be 255, the pattern of infinity.
		   Doubling first and then multiplying by 2^127 reaches results just below the overflow
		   limit. */
		if (k == 128) return y * 2.0f * 0x1p127f;
		return y * fb((uint32_t)(0x7f + k) << 23);
	}
	/* For k = -149 the exponent field would be -22. Raised by 100 it is 78, and the final product
	   with 2^-100 makes the only rounding into the subnormal range. */
	return (y * fb((uint32_t)(0x7f + k + 100) << 23)) * 0x1p-100f;
}

/* ---- emitters ---- */
static void d1(const char *f, double x) {
	double r;
	/* The name chooses the function and also labels the line, so the two cannot differ; an unknown
	   name aborts before anything is written for it. */
	if (!strcmp(f, "sin")) r = sin(x);
	else if (!strcmp(f, "cos")) r = cos(x);
	else if (!strcmp(f, "log")) r = log(x);
	else if (!strcmp(f, "log10")) r = log10(x);
	else if (!strcmp(f, "tanh")) r = tanh(x);
	else abort();
	fprintf(out, "%s %016llx %016llx\n", f, (unsigned long long)bd(x), (unsigned long long)bd(r));
	count(f);
}

static void f1(const char *f, float x) {
	float r;
	if (!strcmp(f, "expf")) {
		/* The value written is this one; musl's expf serves only as a check on it. */
		r = refExpf(x);
		float m = expf(x);
		/* Two NaNs count as agreement. A NaN on one side only is compared by its bits and fails. */
		if (!isnan(r) || !isnan(m)) {
			/* Floats of one sign are ordered like their bit patterns, so the difference counts
			   steps: 0x3f800000 against 0x3f800001 is -1 and passes. Infinity counts as one step
			   above the largest finite value. */
			int64_t d = (int64_t)bf(r) - (int64_t)bf(m);
			if (bf(r) >> 31 != bf(m) >> 31 || d > 1 || d < -1) {
				fprintf(stderr, "expf oracle disagrees with musl at %a: %a vs %a\n", x, r, m);
				/* Stops in the middle of the output, so on status 1 the file is incomplete. */
				exit(1);
			}
		}
	} else if (!strcmp(f, "sinf")) r = sinf(x);
	else if (!strcmp(f, "tanhf")) r = tanhf(x);
	else if (!strcmp(f, "expm1f")) r = expm1f(x);
	else abort();
	fprintf(out, "%s %08x %08x\n", f, bf(x), bf(r));
	count(f);
}

static void kern(const char *f, double x) {
	/* The bare kernels, without range reduction. Any name other than kSinf selects the cosine. */
	float r = !strcmp(f, "kSinf") ? __sindf(x) : __cosdf(x);
	fprintf(out, "%s %016llx %08x\n", f, (unsigned long long)bd(x), bf(r));
	count(f);
}

static void pw(double x, double y) {
	fprintf(out, "pow %016llx %016llx %016llx\n", (unsigned long long)bd(x), (unsigned long long)bd(y),
	        (unsigned long long)bd(pow(x, y)));
	count("pow");
}

static void rem(double x) {
	uint32_t ix = (uint32_t)(bd(x) >> 32) & 0x7fffffff;
	/* Callers may pass anything, as unsuitable values are dropped here, infinities and NaN by the
	   upper bound. Only the high word is compared, so a value just above pi/4 that shares its high
	   word is dropped too. */
	if (ix <= 0x3fe921fb || ix >= 0x413921fb) return; /* small: no reduction; large: not ours */
	double y[2];
	/* n counts the quarter turns taken off, and y[0] + y[1] is what remains of x. */
	int n = __rem_pio2(x, y);
	fprintf(out, "remPio2 %016llx %d %016llx %016llx\n", (unsigned long long)bd(x), n, (unsigned long long)bd(y[0]),
	        (unsigned long long)bd(y[1]));
	count("remPio2");
}

static void remf(float x) {
	uint32_t ix = bf(x) & 0x7fffffff;
	/* Only an upper bound, which also drops infinities and NaN. Unlike in rem, small arguments are
	   written. */
	if (ix >= 0x4dc90fdb) return;
	double y;
	int n = __rem_pio2f(x, &y);
	fprintf(out, "remPio2f %08x %d %016llx\n", bf(x), n, (unsigned long long)bd(y));
	count("remPio2f");
}

static void scf(int n, float x) {
	/* n comes before x, as in the line format, while scalbnf takes them the other way round. */
	fprintf(out, "scalbnf %d %08x %08x\n", n, bf(x), bf(scalbnf(x, n)));
	count("scalbnf");
}

/* x and neighbours, both signs */
static void aroundD(void (*fn)(const char *, double), const char *f, double x) {
	/* Ten calls: x and two neighbours on each side, then the same for -x. */
	for (int s = 0; s < 2; s++) {
		double d = s ? -x : x;
		fn(f, d);
		fn(f, nextafter(d, INFINITY));
		fn(f, nextafter(d, -INFINITY));
		fn(f, nextafter(nextafter(d, INFINITY), INFINITY));
		fn(f, nextafter(nextafter(d, -INFINITY), -INFINITY));
	}
}
static void aroundF(void (*fn)(const char *, float), const char *f, float x) {
	for (int s = 0; s < 2; s++) {
		float d = s ? -x : x;
		fn(f, d);
		/* The float version is needed here: a step of one double would round straight back to d. */
		fn(f, nextafterf(d, INFINITY));
		fn(f, nextafterf(d, -INFINITY));
		fn(f, nextafterf(nextafterf(d, INFINITY), INFINITY));
		fn(f, nextafterf(nextafterf(d, -INFINITY), -INFINITY));
	}
}
static void highWordD(void (*fn)(const char *, double), const char *f, uint32_t hw) {
	/* Low words of all zeros and all ones are the two ends of the values sharing this high word.
	   The neighbours step over both edges, so a comparison on the high word is tried on either
	   side. */
	aroundD(fn, f, words(hw, 0));
	aroundD(fn, f, words(hw, 0xffffffffu));
}
/* Fits rem to the emitter signature, so that the trigonometric generators can drive it. The name
   is ignored because rem writes its own. */
static void remD(const char *f, double x) { (void)f; rem(x); }
static void remF(const char *f, float x) { (void)f; remf(x); }

static void specialsD(void (*fn)(const char *, double), const char *f) {
	double sp[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, -NAN, 0x1p-1074, -0x1p-1074, 0x1p-1022, -0x1p-1022,
	               0x0.fffffffffffffp-1022, 1.7976931348623157e308, -1.7976931348623157e308, 1.0, -1.0, 0.5, 2.0};
	for (unsigned i = 0; i < sizeof sp / sizeof sp[0]; i++) fn(f, sp[i]);
	for (int i = 0; i < 20; i++) {
		/* The mask leaves the 52 mantissa bits and a zero exponent, which makes a subnormal; the
		   signs alternate. */
		double d = db(next() & 0x000fffffffffffffull);
		fn(f, (i & 1) ? d : -d);
	}
}
static void specialsF(void (*fn)(const char *, float), const char *f) {
	float sp[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, -NAN, 0x1p-149f, -0x1p-149f, 0x1p-126f, -0x1p-126f,
	              0x0.fffffep-126f, 3.4028235e38f, -3.4028235e38f, 1.0f, -1.0f, 0.5f, 2.0f};
	for (unsigned i = 0; i < sizeof sp / sizeof sp[0]; i++) fn(f, sp[i]);
	for (int i = 0; i < 20; i++) {
		float d = fb((uint32_t)next() & 0x007fffff);
		fn(f, (i & 1) ? d : -d);
	}
}

static void genTrig(void (*fn)(const char *, double), const char *f) {
	static const uint32_t hws[] = {0x3fe921fb, 0x3fe921fc, 0x3e500000, 0x3e4fffff, 0x3e46a09e, 0x3e46a09d,
	                               0x400f6a7a, 0x400f6a7b, 0x4002d97b, 0x4002d97c, 0x3ff921fb, 0x400921fb,
	                               0x401c463b, 0x401c463c, 0x4015fdbc, 0x4015fdbd, 0x4012d97c, 0x401921fb,
	                               0x413921fa, 0x413921fb, 0x3fe90000, 0x3fd33333};
	for (unsigned i = 0; i < sizeof hws / sizeof hws[0]; i++) highWordD(fn, f, hws[i]);
	/* Near a multiple of pi/2 almost all of x cancels, so the remainder depends on the late digits
	   of the reduction. */
	for (int n = 1; n <= 40; n++) aroundD(fn, f, n * M_PI_2);
	for (int n = 1; n <= 40; n++) aroundD(fn, f, (n + 0.5) * M_PI_2); /* where the nearest n flips */
	for (int i = 0; i < 150; i++) aroundD(fn, f, (double)(1 + next() % (1u << 20)) * M_PI_2);
	double named[] = {M_PI, 1e-30, 0.78125, 0.3, 3.0, 100.0, 1e5, 1.6e6};
	for (unsigned i = 0; i < sizeof named / sizeof named[0]; i++) fn(f, named[i]);
	for (int i = 0; i < 1200; i++) fn(f, unif(-8, 8));
	for (int i = 0; i < 800; i++) fn(f, unif(-2000, 2000));
	for (int i = 0; i < 400; i++) fn(f, unif(-1.64e6, 1.64e6));
	/* Reaches past the upper bound in rem, about 1.647e6, so under remPio2 some of these calls
	   write nothing and the printed count is lower than the number of calls. */
	for (int i = 0; i < 400; i++) fn(f, logUnif(-40, 20));
}

static void genTrigAll(const char *f) {
	/* The large arguments are added in this function and not in genTrig, which the reduction
	   vectors share. */
	specialsD(d1, f);
	genTrig(d1, f);
	/* beyond the fast reduction: passed on to the general-purpose routines */
	for (int i = 0; i < 100; i++) d1(f, logUnif(21, 1023));
	for (int i = 0; i < 100; i++) d1(f, randomBits());
}

static void genLog(const char *f) {
	specialsD(d1, f);
	static const uint32_t hws[] = {0x00100000, 0x000fffff, 0x7ff00000, 0x7fefffff, 0x3fee0000, 0x3fedffff,
	                               0x3ff10900, 0x3ff108ff, 0x3ff00000, 0x3fefffff, 0x3fe6a09e, 0x3fe6a09f,
	                               0x3ff6a09e, 0x3fe60000, 0x3fe5ffff, 0x3fe69555};
	for (unsigned i = 0; i < sizeof hws / sizeof hws[0]; i++) highWordD(d1, f, hws[i]);
	/* Powers of two from the smallest subnormal upwards. aroundD adds the negatives, so the domain
	   error is covered as well. */
	for (int e = -1074; e <= 1023; e += 13) aroundD(d1, f, ldexp(1.0, e));
	for (int i = 0; i < 128; i++) d1(f, 0.6875 + i / 128.0 * 0.6875); /* table interval edges */
	double named[] = {10.0, 100.0, 1000.0, 1e-10, 2.718281828459045, 0.1, 1e300, 3.0};
	for (unsigned i = 0; i < sizeof named / sizeof named[0]; i++) d1(f, named[i]);
	for (int i = 0; i < 800; i++) d1(f, unif(0, 4));
	/* Near 1 the logarithm is close to zero, where cancellation costs the most digits. */
	for (int i = 0; i < 600; i++) d1(f, unif(0.9, 1.1));
	for (int i = 0; i < 800; i++) d1(f, fabs(logUnif(-1074, 1023)));
	for (int i = 0; i < 200; i++) d1(f, randomBits());
}

static void genTanh(void) {
	const char *f = "tanh";
	specialsD(d1, f);
	static const uint32_t hws[] = {0x3fe193ea, 0x3fe193eb, 0x40340000, 0x40340001, 0x3fd058ae, 0x3fd058af,
	                               0x00100000, 0x000fffff, 0x4043687a, 0x3fd62e42, 0x3ff0a2b2, 0x3c900000};
	for (unsigned i = 0; i < sizeof hws / sizeof hws[0]; i++) highWordD(d1, f, hws[i]);
	for (int i = 0; i < 1200; i++) d1(f, unif(-5, 5));
	/* Goes past the point near 20 where the result rounds to 1 or -1. */
	for (int i = 0; i < 600; i++) d1(f, unif(-25, 25));
	for (int i = 0; i < 600; i++) d1(f, logUnif(-60, 6));
	for (int i = 0; i < 100; i++) d1(f, randomBits());
}

static void genPow(void) {
	double sp[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 1.0, -1.0, 0.5, -0.5, 2.0, -2.0, 3.0, -3.0, -8.0, 1.0 / 3,
	               0x1p-1074, -0x1p-1074, 0x1p-1022, 1.7976931348623157e308, -1.7976931348623157e308, 0x1p-65,
	               0x1.0000000000001p-66, 0x1p63, 0x1.fffffffffffffp62, -0x1p63, 0x1p53, 0x1p53 + 2, 1e20, -1e20,
	               0x1.0000000000001p0, 0x1.fffffffffffffp-1, -0x1.0000000000001p0, 1024.0, -1075.0, 1075.0, 0.25};
	int ns = sizeof sp / sizeof sp[0];
	/* Each of the 36 values serves as base and as exponent, 1296 pairs, which crosses signed
	   zeros, infinities and NaN with odd, even and fractional exponents. */
	for (int i = 0; i < ns; i++)
		for (int j = 0; j < ns; j++) pw(sp[i], sp[j]);
	/* results near overflow and the subnormal range */
	double y0s[] = {1024.0, 1023.0, -1022.0, -1074.0, -1075.0, -1076.0};
	for (int a = 0; a < 6; a++) {
		double y = y0s[a];
		/* Six steps down, then 13 values upwards, so the run is centred on the limit itself. With
		   base -2 only integer exponents give a number; the others give NaN. */
		for (int i = 0; i < 6; i++) y = nextafter(y, -INFINITY);
		for (int i = 0; i < 13; i++) {
			pw(2.0, y);
			pw(-2.0, y);
			pw(0.5, -y);
			y = nextafter(y, INFINITY);
		}
		for (int i = 0; i < 30; i++) pw(2.0, y0s[a] + unif(-0.01, 0.01));
		/* At base 2.25 this exponent gives about 2^y0; the other bases fall on either side of it. */
		for (int i = 0; i < 30; i++) pw(unif(1.5, 3.0), y0s[a] / log2(2.25) + unif(-2, 2));
	}
	for (int j = 0; j < 64; j++) {
		/* Both lines use the exponent j / 64, from 0 to 63/64, written as two different
		   expressions. */
		pw(1000000.0, 2 * j * 0.0078125);
		pw(10000.0, (2.0 * j) / 128.0);
	}
	for (int i = 0; i < 1200; i++) pw(unif(0, 100), unif(-20, 20));
	for (int i = 0; i < 600; i++) pw(fabs(logUnif(-1074, 1023)), unif(-2, 2));
	for (int i = 0; i < 400; i++) pw(unif(0.5, 1.5), unif(-2000, 2000));
	/* Integer exponents from -100 to 99, so a negative base takes its sign from their parity. */
	for (int i = 0; i < 300; i++) pw(unif(-50, 0), (double)((int)(next() % 200) - 100));
	for (int i = 0; i < 200; i++) pw(unif(-50, 0), unif(-10, 10));
	/* A base near 1 with a tiny exponent: the exact result differs from 1 by far less than a
	   double can show. */
	for (int i = 0; i < 100; i++) pw(unif(0.99, 1.01), logUnif(-70, -60));
	for (int i = 0; i < 300; i++) pw(randomBits(), randomBits());
	for (int i = 0; i < 300; i++) pw(fabs(randomBits()), unif(-3, 3));
}

static float logUnifF(int e0, int e1) { return (float)logUnif(e0, e1); }

static void genF(const char *f) {
	specialsF(f1, f);
	for (int i = 0; i < 1500; i++) f1(f, (float)unif(-12, 12));
	for (int i = 0; i < 600; i++) f1(f, logUnifF(-40, 7));
	for (int i = 0; i < 200; i++) f1(f, randomBitsF());
}

static void genSinf(void) {
	const char *f = "sinf";
	specialsF(f1, f);
	static const uint32_t b[] = {0x3f490fda, 0x3f490fdb, 0x39800000, 0x397fffff, 0x407b53d1, 0x407b53d2,
	                             0x4016cbe3, 0x4016cbe4, 0x40e231d5, 0x40e231d6, 0x40afeddf, 0x40afede0,
	                             0x4dc90fdb, 0x4dc90fda, 0x7f800000};
	for (unsigned i = 0; i < sizeof b / sizeof b[0]; i++) aroundF(f1, f, fb(b[i]));
	for (int n = 1; n <= 60; n++) aroundF(f1, f, (float)(n * M_PI_2));
	for (int n = 1; n <= 60; n++) aroundF(f1, f, (float)((n + 0.5) * M_PI_2));
	for (int i = 0; i < 1500; i++) f1(f, (float)unif(-10, 10));
	for (int i = 0; i < 800; i++) f1(f, (float)unif(-3000, 3000));
	/* Stays below 2^29. */
	for (int i = 0; i < 400; i++) f1(f, logUnifF(-30, 28));
	for (int i = 0; i < 100; i++) f1(f, logUnifF(29, 127)); /* beyond the float reduction */
	for (int i = 0; i < 100; i++) f1(f, randomBitsF());
}

int main(int argc, char **argv) {
	/* Status 2 means no output path was given, 1 that it could not be opened or that the expf
	   check failed. */
	if (argc < 2) return 2;
	out = fopen(argv[1], "w");
	if (!out) return 1;

	genTrigAll("sin");
	genTrigAll("cos");
	/* Of the fixed values only 1.0, -1.0 and 2.0 lie within the bounds of rem; the random
	   subnormals are dropped but still use up their draws. */
	specialsD(remD, "remPio2");
	genTrig(remD, "remPio2");
	genLog("log");
	genLog("log10");
	genTanh();
	genPow();

	/* expf: thresholds of the classic algorithm */
	{
		const char *f = "expf";
		specialsF(f1, f);
		/* Includes the cut-offs that refExpf compares against, each tried with both signs and its
		   neighbours. */
		static const uint32_t b[] = {0x42aeac50, 0x42b17218, 0x42cff1b5, 0x3eb17218, 0x3f851592, 0x39000000,
		                             0x42b17180, 0x7f800000};
		for (unsigned i = 0; i < sizeof b / sizeof b[0]; i++) aroundF(f1, f, fb(b[i]));
		for (int k = -150; k <= 128; k++) {
			f1(f, (float)(k * 0.6931471805599453));
			/* Halfway between multiples of ln 2 is where the rounded k changes to the next
			   integer. */
			f1(f, (float)((k + 0.5) * 0.6931471805599453));
		}
		float named[] = {0.0f, 89.0f, -104.0f, 1.0f, -1.0f, 0.5f, 88.0f, -87.0f, -100.0f};
		for (unsigned i = 0; i < sizeof named / sizeof named[0]; i++) f1(f, named[i]);
		/* Runs just past both ends of the range with finite, nonzero results. */
		for (int i = 0; i < 1500; i++) f1(f, (float)unif(-104, 89));
		for (int i = 0; i < 600; i++) f1(f, (float)unif(-2, 2));
		for (int i = 0; i < 400; i++) f1(f, logUnifF(-30, 6));
		for (int i = 0; i < 200; i++) f1(f, randomBitsF());
	}
	genSinf();
	{
		const char *f = "tanhf";
		static const uint32_t b[] = {0x3f0c9f54, 0x41200000, 0x3e82c578, 0x00800000};
		for (unsigned i = 0; i < sizeof b / sizeof b[0]; i++) aroundF(f1, f, fb(b[i]));
		genF(f);
	}
	{
		const char *f = "expm1f";
		static const uint32_t b[] = {0x4195b844, 0x42b17180, 0x3eb17218, 0x3f851592, 0x33000000, 0x00800000,
		                             0x42b17218, 0x42b20000};
		for (unsigned i = 0; i < sizeof b / sizeof b[0]; i++) aroundF(f1, f, fb(b[i]));
		for (int k = -30; k <= 128; k++) f1(f, (float)(k * 0.6931471805599453));
		for (int i = 0; i < 500; i++) f1(f, (float)unif(-20, 89));
		genF(f);
	}
	/* the single-precision kernels on their domain |x| <= ~pi/4 and slightly beyond */
	for (int i = 0; i < 2000; i++) {
		double x = unif(-0.7854, 0.7854);
		kern("kSinf", x);
		kern("kCosf", x);
	}
	for (int i = 0; i < 300; i++) {
		double x = logUnif(-60, -1);
		kern("kSinf", x);
		kern("kCosf", x);
	}
	kern("kSinf", 0.0); kern("kCosf", 0.0); kern("kSinf", -0.0); kern("kCosf", -0.0);
	/* pi/4 rounded to float, which lies slightly above the true value. */
	kern("kSinf", 0x1.921fb6p-1); kern("kCosf", 0x1.921fb6p-1);
	/* remPio2f over its medium range */
	{
		specialsF(remF, "remPio2f");
		static const uint32_t b[] = {0x4dc90fda, 0x4dc90fdb, 0x3f490fdb, 0x40490fdb, 0x4b000000};
		for (unsigned i = 0; i < sizeof b / sizeof b[0]; i++) aroundF(remF, "remPio2f", fb(b[i]));
		for (int n = 1; n <= 60; n++) aroundF(remF, "remPio2f", (float)((n + 0.5) * M_PI_2));
		for (int n = 1; n <= 60; n++) aroundF(remF, "remPio2f", (float)(n * M_PI_2));
		for (int i = 0; i < 1200; i++) remf((float)unif(-1000, 1000));
		/* Values reach almost 2^29, while remf stops near 4.2e8, so the largest are dropped. */
		for (int i = 0; i < 600; i++) remf(logUnifF(-20, 28));
	}
	/* scalbnf */
	{
		/* A single normal float factor spans only 2^-126 to 2^127, so larger shifts need several
		   multiplications; the list sits on both sides of these limits and their sums. */
		int ns[] = {0, 1, -1, 127, 128, -126, -127, -149, -150, -151, 254, 255, 300, -252, -253, -300, 24, -24, -25};
		float xs[] = {1.0f, -1.0f, 1.5f, 0x1.fffffep0f, 0x1.000002p0f, 0.0f, -0.0f, 0x1p-149f, 3.4028235e38f,
		              0x1p-126f, INFINITY, -INFINITY, NAN, 0.75f, 3.0f};
		for (unsigned i = 0; i < sizeof ns / sizeof ns[0]; i++)
			for (unsigned j = 0; j < sizeof xs / sizeof xs[0]; j++) scf(ns[i], xs[j]);
		for (int i = 0; i < 1000; i++) scf((int)(next() % 600) - 300, logUnifF(-149, 127));
		/* Shifts from -170 to -131 put the results in or below the subnormal range, where rounding
		   twice would show. */
		for (int i = 0; i < 500; i++) scf((int)(next() % 40) - 170, (float)unif(0.5, 2));
	}
	fclose(out);
	/* Goes to standard output, in the order of first use, so the vector file holds nothing but
	   vectors. */
	for (int i = 0; i < nnames; i++) printf("%s %d\n", names[i], counts[i]);
	return 0;
}
