module kernelmodel

go 1.19
