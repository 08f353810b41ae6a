// Prints reference draws of java.util.Random for the generator tests.
// Regenerate with:
//   javac -d /tmp JavaRandomGolden.java && java -cp /tmp JavaRandomGolden > javarandom.txt
// Each line: seed, four nextDouble() bit patterns (hex), three nextInt() (= next(32)),
// two nextBoolean() (= next(1)), all from one generator in that order.
import java.util.Random;

public class JavaRandomGolden {
  public static void main(String[] args) {
    long[] seeds = {0L, 1L, 42L, -1L, 7L, 123456789L, -987654321L, Long.MAX_VALUE, Long.MIN_VALUE,
                    0x5DEECE66DL, 1L << 48, 20261212L};
    for (long s : seeds) {
      Random r = new Random(s);
      StringBuilder b = new StringBuilder();
      b.append(s);
      for (int i = 0; i < 4; i++) {
        b.append(' ').append(Long.toHexString(Double.doubleToRawLongBits(r.nextDouble())));
      }
      for (int i = 0; i < 3; i++) b.append(' ').append(r.nextInt());
      for (int i = 0; i < 2; i++) b.append(' ').append(r.nextBoolean() ? 1 : 0);
      System.out.println(b);
    }
  }
}
