/*
 * The emulated MIPS router's proof that it has no FPU emulator: arithmetic
 * in hard-float instructions. Where the kernel emulates no FPU, the first of
 * them kills the probe with SIGILL before it prints; elsewhere it prints the
 * result and exits 0.
 */
#include <stdio.h>

int main(int argc, char **argv)
{
    volatile double x = argc;

    (void)argv;
    x = x * 1.5 + 0.25;
    printf("fpu-probe: computed %d in floating point\n", (int)x);
    return 0;
}
