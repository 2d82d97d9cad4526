/*
 * Passes the arguments after the program name to runCli, whose result becomes the exit status.
 */
#include "backoffice_server/Cli.h"

#include <iostream>

int main(int argc, char** argv)
{
    return pellindrow::bo::runCli(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
