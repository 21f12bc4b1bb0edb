#include "ui/app_root.h"

int main(int argc, char *argv[])
{
    return wnMain(argc, argv);
}
