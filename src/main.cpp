// The process: the client's whole run between the runtime's start and end.
#include "orlix.h"
#include "platform/rt.h"

int main(int argc, char *argv[])
{
    rt::begin();
    rt::end(orlix_main(argc, argv));
}
