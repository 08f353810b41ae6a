// Writes golden vectors for engine::javamath from Java's StrictMath (fdlibm results).
// Run by hand (see gen_javamath.sh); the output file is committed and read by
// tests/engine/javamath_test.cpp.
//
// Line format, all values as hex bit patterns (n of scalbn in decimal):
//   exp|sin|cos|log1p <x> <result>
//   pow <x> <y> <result>
//   scalbn <n> <x> <result>
import java.io.*;
import java.util.*;

public class GenJavaMath {
    static PrintWriter out;
    static Random rnd = new Random(20261212L);
    static Map<String, Integer> counts = new TreeMap<>();

    static String hex(double d) { return String.format("%016x", Double.doubleToRawLongBits(d)); }
    static double w(long hi, long lo) { return Double.longBitsToDouble((hi << 32) | (lo & 0xffffffffL)); }

    static void emit1(String f, double x) {
        double r;
        switch (f) {
            case "exp": r = StrictMath.exp(x); break;
            case "sin": r = StrictMath.sin(x); break;
            case "cos": r = StrictMath.cos(x); break;
            case "log1p": r = StrictMath.log1p(x); break;
            default: throw new RuntimeException(f);
        }
        out.println(f + " " + hex(x) + " " + hex(r));
        counts.merge(f, 1, Integer::sum);
    }

    // x itself, one and two ulps either side, and the same for -x.
    static void around(String f, double x) {
        for (double s : new double[] {x, -x}) {
            double d = s;
            emit1(f, d);
            emit1(f, Math.nextUp(d));
            emit1(f, Math.nextDown(d));
            emit1(f, Math.nextUp(Math.nextUp(d)));
            emit1(f, Math.nextDown(Math.nextDown(d)));
        }
    }

    // A high-word threshold: the first and last doubles with that high word, and neighbours.
    static void highWord(String f, long hw) {
        around(f, w(hw, 0));
        around(f, w(hw, 0xffffffffL));
    }

    static void specials(String f) {
        double[] sp = {0.0, -0.0, Double.POSITIVE_INFINITY, Double.NEGATIVE_INFINITY, Double.NaN,
                Double.MIN_VALUE, -Double.MIN_VALUE, Double.MIN_NORMAL, -Double.MIN_NORMAL,
                Math.nextDown(Double.MIN_NORMAL), -Math.nextDown(Double.MIN_NORMAL), Double.MAX_VALUE,
                -Double.MAX_VALUE, 1.0, -1.0, 0.5, -0.5, 2.0, -2.0};
        for (double d : sp) emit1(f, d);
        for (int i = 0; i < 20; i++) { // random subnormals
            double d = Double.longBitsToDouble(rnd.nextLong() & 0x000fffffffffffffL);
            emit1(f, rnd.nextBoolean() ? d : -d);
        }
    }

    static double randomBits() {
        double d;
        do { d = Double.longBitsToDouble(rnd.nextLong()); } while (Double.isNaN(d));
        return d;
    }

    static double uniform(double lo, double hi) { return lo + (hi - lo) * rnd.nextDouble(); }

    // Random magnitude with a uniformly chosen binary exponent in [e0, e1].
    static double logUniform(int e0, int e1) {
        int e = e0 + rnd.nextInt(e1 - e0 + 1);
        return Math.scalb(1.0 + rnd.nextDouble(), e) * (rnd.nextBoolean() ? 1 : -1);
    }

    static void genExp() {
        String f = "exp";
        specials(f);
        for (long hw : new long[] {0x4086232bL, 0x40862E42L, 0x3fd62e42L, 0x3fd62e43L, 0x3ff0a2b2L, 0x3ff0a2b1L,
                0x3e300000L, 0x3e300001L, 0x7ff00000L})
            highWord(f, hw);
        around(f, 7.09782712893383973096e+02);
        around(f, 7.45133219101941108420e+02);
        around(f, 708.3964185322641); // largest result before the exponent-add form overflows
        around(f, -708.3964185322641);
        for (int k = -1080; k <= 1030; k += 1) { // k*ln2 and half-way points between reduction steps
            if (rnd.nextInt(4) != 0) continue;
            emit1(f, k * 0.6931471805599453);
            emit1(f, (k + 0.5) * 0.6931471805599453);
            emit1(f, Math.nextUp((k + 0.5) * 0.6931471805599453));
        }
        double[] named = {1.0, 0.5, 710.0, -746.0, 1e-300, -1e-300, 1e-20, 709.78, -745.13, 0.3465735902799726,
                -1.0, 100.0, -100.0};
        for (double d : named) emit1(f, d);
        for (int i = 0; i < 1500; i++) emit1(f, uniform(-746, 710));
        for (int i = 0; i < 600; i++) emit1(f, uniform(-1, 1));
        for (int i = 0; i < 400; i++) emit1(f, uniform(-30, 5));
        for (int i = 0; i < 400; i++) emit1(f, logUniform(-60, 10));
        for (int i = 0; i < 200; i++) emit1(f, randomBits());
    }

    static void genTrig(String f) {
        specials(f);
        for (long hw : new long[] {0x3fe921fbL, 0x3fe921fcL, 0x4002d97bL, 0x4002d97cL, 0x3ff921fbL, 0x413921fbL,
                0x413921fcL, 0x3e400000L, 0x3e3fffffL, 0x3FD33333L, 0x3fe90000L, 0x3e46a09eL, 0x3e500000L,
                0x400f6a7aL, 0x401c463bL, 0x401c463cL, 0x4015fdbcL, 0x4012d97cL, 0x401921fbL, 0x413921faL,
                0x7ff00000L})
            highWord(f, hw);
        // Nearest doubles to n*pi/2 (and neighbours) where the reduction cancels.
        for (int n = 1; n <= 40; n++) around(f, n * (Math.PI / 2));
        for (int i = 0; i < 150; i++) {
            long n = 1 + rnd.nextInt(1 << 20);
            around(f, n * (Math.PI / 2));
        }
        for (int i = 0; i < 60; i++) { // beyond the medium range
            double big = Math.scalb(1.0 + rnd.nextDouble(), 21 + rnd.nextInt(1000));
            emit1(f, big);
            emit1(f, -big);
        }
        // Known hard cases for the large reduction (close to multiples of pi/2).
        double[] hard = {Math.scalb(6381956970095103.0, 797), Math.scalb(5464867706712991.0, -60),
                1e22, 1e300, 1.0e20, 3.7e15, 1048576.0 * Math.PI / 2, 1e6, 1e7, 1e9};
        for (double d : hard) around(f, d);
        double[] named = {Math.PI, 0.0, 1e-30, 1.0, 0.5, 0.78125, 0.3, 2.0, 3.0, 100.0};
        for (double d : named) emit1(f, d);
        for (int i = 0; i < 1200; i++) emit1(f, uniform(-4, 4));
        for (int i = 0; i < 800; i++) emit1(f, uniform(-1000, 1000));
        for (int i = 0; i < 400; i++) emit1(f, uniform(-1.6e6, 1.6e6));
        for (int i = 0; i < 400; i++) emit1(f, logUniform(-40, 25));
        for (int i = 0; i < 200; i++) emit1(f, logUniform(20, 1023));
        for (int i = 0; i < 200; i++) emit1(f, randomBits());
    }

    static void genLog1p() {
        String f = "log1p";
        specials(f);
        for (long hw : new long[] {0x3FDA827AL, 0x3FDA8279L, 0x3ff00000L, 0x3e200000L, 0x3e1fffffL, 0x3c900000L,
                0x3c8fffffL, 0x3fd2bec3L, 0x3fd2bec4L, 0x3fd2bec2L, 0x43400000L, 0x433fffffL, 0x7fefffffL})
            highWord(f, hw);
        // u = 1+x near the normalisation split (mantissa high bits 0x6a09e) and near powers of two.
        for (int e = -2; e <= 60; e++) {
            around(f, Math.scalb(w(0x3ff6a09eL, 0), e) - 1.0);
            around(f, Math.scalb(w(0x3ff6a09fL, 0), e) - 1.0);
            around(f, Math.scalb(1.0, e) - 1.0);
            emit1(f, Math.scalb(1.0, e) - 1.0 + Math.scalb(1.0, e - 21));
        }
        double[] named = {-1.0, -2.0, -0.5, 0.41422, -0.2929, 20.0, 1e-10, 1e300, 4.5e15, 0.01};
        for (double d : named) emit1(f, d);
        for (int i = 0; i < 1200; i++) emit1(f, uniform(-1, 1));
        for (int i = 0; i < 600; i++) emit1(f, uniform(-1, 30));
        for (int i = 0; i < 600; i++) emit1(f, Math.abs(logUniform(-60, 1023)));
        for (int i = 0; i < 300; i++) emit1(f, logUniform(-60, 0));
        for (int i = 0; i < 200; i++) emit1(f, randomBits());
    }

    // Cases where the engine's pow deliberately differs from Java's: 1^NaN and (+-1)^(+-inf) give 1.
    static boolean javaDiffers(double x, double y) {
        return (x == 1.0 && Double.isNaN(y)) || (Math.abs(x) == 1.0 && Double.isInfinite(y));
    }

    static void pow(double x, double y) {
        if (javaDiffers(x, y)) return;
        out.println("pow " + hex(x) + " " + hex(y) + " " + hex(StrictMath.pow(x, y)));
        counts.merge("pow", 1, Integer::sum);
    }

    static void genPow() {
        double[] sp = {0.0, -0.0, Double.POSITIVE_INFINITY, Double.NEGATIVE_INFINITY, Double.NaN, 1.0, -1.0, 0.5,
                -0.5, 2.0, -2.0, 3.0, -3.0, -8.0, 1.0 / 3, 0.25, 1e-310, -1e-310, Double.MIN_VALUE, Double.MAX_VALUE,
                -Double.MAX_VALUE, 2147483648.0, Math.nextUp(2147483648.0), w(0x41e00000L, 1), w(0x41e00001L, 0),
                Math.scalb(1.0, 64), Math.nextUp(Math.scalb(1.0, 64)), w(0x43f00001L, 0), 9007199254740992.0,
                9007199254740993.0 + 2, 1e20, -1e20, 0.9999995, 1.0000005, Math.nextUp(1.0), Math.nextDown(1.0),
                Math.nextUp(-1.0), Math.nextDown(-1.0), w(0x3fefffffL, 0), w(0x3fefffffL, 0xffffffffL),
                w(0x3feffffeL, 0xffffffffL), w(0x3ff00001L, 0), w(0x3ff00000L, 0xffffffffL), 4503599627370497.0,
                -4503599627370497.0, 1048577.0, 1075.0, -1075.0, 1024.0, -1024.0};
        for (double x : sp)
            for (double y : sp) pow(x, y);
        // Interval splits of the mantissa of x (sqrt(3/2), sqrt(3)) and the subnormal boundary.
        long[] xs = {0x3ff3988eL, 0x3ff3988fL, 0x3ffbb679L, 0x3ffbb67aL, 0x3ff3988dL, 0x00100000L, 0x000fffffL,
                0x3fefffffL, 0x3ff00000L, 0x3ff00001L};
        double[] ys = {0.5, 2.0, 3.5, -3.5, 1e3, -1e3, 1e-3, 7.0, 1.5, 2147483647.0, 3e9, -3e9};
        for (long hw : xs)
            for (double base : new double[] {w(hw, 0), w(hw, 0xffffffffL)})
                for (double x : new double[] {base, Math.nextDown(base), Math.nextUp(base), -base})
                    for (double y : ys) pow(x, y);
        // Results near the overflow and underflow limits (z near 1024 and -1075).
        for (double y0 : new double[] {1024.0, 1023.0, -1022.0, -1074.0, -1075.0, -1076.0}) {
            double y = y0;
            for (int i = 0; i < 6; i++) y = Math.nextDown(y);
            for (int i = 0; i < 13; i++) {
                pow(2.0, y);
                pow(-2.0, y);
                pow(0.5, -y);
                y = Math.nextUp(y);
            }
            for (int i = 0; i < 20; i++) pow(2.0, y0 + uniform(-0.01, 0.01));
        }
        for (int i = 0; i < 40; i++) { // large |y| with x very close to one
            double x = 1.0 + uniform(-1e-6, 1e-6);
            double y = logUniform(31, 45);
            pow(x, y);
        }
        pow(-8.0, 1.0 / 3);
        pow(-2.0, 3.0);
        pow(0.5, Double.POSITIVE_INFINITY);
        pow(2.0, Double.NEGATIVE_INFINITY);
        pow(Double.NaN, 0.0);
        pow(10000.0, 0.0078125 * 2);
        for (int j = 0; j < 64; j++) { // rotary-embedding frequencies
            pow(1000000.0, 2 * j * 0.0078125);
            pow(10000.0, (2.0 * j) / 128.0);
            pow(500000.0, (2.0 * j) / 64.0);
        }
        for (int i = 0; i < 1200; i++) pow(uniform(0, 100), uniform(-20, 20));
        for (int i = 0; i < 600; i++) pow(Math.abs(logUniform(-1074, 1023)), uniform(-2, 2));
        for (int i = 0; i < 400; i++) pow(uniform(0.5, 1.5), uniform(-2000, 2000));
        for (int i = 0; i < 300; i++) pow(uniform(-50, 0), (double) (rnd.nextInt(200) - 100));
        for (int i = 0; i < 200; i++) pow(uniform(-50, 0), uniform(-10, 10));
        for (int i = 0; i < 300; i++) pow(randomBits(), randomBits());
        for (int i = 0; i < 300; i++) pow(Math.abs(randomBits()), uniform(-3, 3));
    }

    static void scalbn(int n, double x) {
        out.println("scalbn " + n + " " + hex(x) + " " + hex(StrictMath.scalb(x, n)));
        counts.merge("scalbn", 1, Integer::sum);
    }

    static void genScalbn() {
        int[] ns = {0, 1, -1, 1023, 1024, -1022, -1023, -1074, -1075, -1076, 2046, 2047, 2098, 2099, -2044, -2045,
                -2098, -2099, -2200, 2200, 52, 53, -53, -54, 969, -969, 3000, -3000};
        double[] xs = {1.0, -1.0, 1.5, Math.nextDown(2.0), Math.nextUp(1.0), 0.0, -0.0, Double.MIN_VALUE,
                Double.MAX_VALUE, Double.MIN_NORMAL, Double.POSITIVE_INFINITY, Double.NEGATIVE_INFINITY, Double.NaN,
                0.75, 1.0000000000000004, 1.9999999999999998, 3.0, 1e-310};
        for (int n : ns)
            for (double x : xs) scalbn(n, x);
        for (int i = 0; i < 1500; i++) scalbn(rnd.nextInt(4400) - 2200, logUniform(-1074, 1023));
        for (int i = 0; i < 500; i++) scalbn(rnd.nextInt(120) - 1140, uniform(0.5, 2)); // subnormal rounding
    }

    public static void main(String[] args) throws IOException {
        out = new PrintWriter(new BufferedWriter(new FileWriter(args[0])));
        genExp();
        genTrig("sin");
        genTrig("cos");
        genLog1p();
        genPow();
        genScalbn();
        out.close();
        for (Map.Entry<String, Integer> e : counts.entrySet())
            System.out.println(e.getKey() + " " + e.getValue());
    }
}
