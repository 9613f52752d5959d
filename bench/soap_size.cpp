// Prints sizeof(struct soap) as the daemon and the module build it (same
// gSOAP options): the stack room a context held as a local variable takes.
#include <stdsoap2.h>

#include <cstdio>

int main()
{
    printf("%zu\n", sizeof(struct soap));
    return 0;
}
