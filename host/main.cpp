// dodarar: the stand-in for the mail proxy host (see dodarar --help).
#include "host/HostProgram.h"

int main(int argc, char** argv)
{
    return host::RunDodarar(argc, argv);
}
