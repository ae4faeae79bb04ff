/*
 * Hands control to velkora::run() and exits 0 once it returns.
 */
#include "app.h"

int main() {
  velkora::run();
}
