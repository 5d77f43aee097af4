/* The program's peer: the same five raylib calls and the same seven lines,
 * written as a plain C program with printf. */
#include <stdio.h>

typedef struct Color {
    unsigned char r, g, b, a;
} Color;

void SetRandomSeed(unsigned int seed);
int GetRandomValue(int min, int max);
unsigned int TextLength(const char* text);
int ColorToInt(Color color);
Color ColorTint(Color color, Color tint);

int main(void) {
    SetRandomSeed(12345);
    printf("%d\n", GetRandomValue(10, 10));
    printf("%u\n", TextLength("hello"));
    Color c = {0x11, 0x22, 0x33, 0x44};
    printf("%d\n", ColorToInt(c));
    Color white = {255, 255, 255, 255};
    Color t = ColorTint(white, c);
    printf("%u\n%u\n%u\n%u\n", t.r, t.g, t.b, t.a);
    return 0;
}
