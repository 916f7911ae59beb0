// kernel: under construction
