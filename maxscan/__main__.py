from maxscan import run_test

run_test()
