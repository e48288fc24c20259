"""Helpers the Python tests and tools share: vqr_test.devserver starts and
talks to vqr-devserver, vqr_test.desktop drives the real window. Found through
PYTHONPATH=tests/python, which ctest and the wrappers set."""
