// Process entry only.
#include "app/entry.hpp"

int main(int argc, char** argv) { return radu::app::radu_main(argc, argv); }
