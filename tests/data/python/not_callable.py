Algo = 5
