/* strlcpy for procd on a glibc that lacks it (before 2.38; musl has it).
 * Given to the compiler with -include, ahead of every source: so it includes
 * only <stddef.h>, which sets no feature macros, and renames the function,
 * so a C library that declares strlcpy itself still compiles. */
#include <stddef.h>

static inline size_t watchd_strlcpy(char *dst, const char *src, size_t size)
{
	size_t len = 0;

	while (src[len])
		len++;
	if (size) {
		size_t n = len < size - 1 ? len : size - 1;
		for (size_t i = 0; i < n; i++)
			dst[i] = src[i];
		dst[n] = '\0';
	}
	return len;
}
#define strlcpy watchd_strlcpy
