/* The floor of the on-target memory figures: a static program that does
   nothing but wait, built as the supervisors are (musl, static). */
#include <unistd.h>

int main(void)
{
    for (;;)
        pause();
}
