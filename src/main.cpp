#include "orlix.h"

int main(int argc, char *argv[])
{
    return orlix_main(argc, argv);
}
