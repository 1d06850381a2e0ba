// Declarations of the few LAPACK routines the system calls, for Debian's
// reference LAPACK/BLAS (liblapack.so.3, libblas.so.3). No LAPACKE wrapper:
// the Fortran entry points are called directly.
//
// Fortran passes everything by reference and column-major. The symmetric
// matrices of the mixture model (and its determinants, which read only
// pivots and the diagonal) are passed as row-major arrays unchanged; the
// copy-number decomposition hands over genuinely column-major arrays.
//
// gfortran (since version 8) appends one hidden length argument of type
// size_t per CHARACTER argument, after all the visible ones; routines with
// character arguments declare it explicitly so the call matches that ABI.
#pragma once

#include <cstddef>

extern "C" {

// LU factorisation with partial pivoting of an M x N matrix in place.
// info 0: success; info > 0: U(info, info) is exactly zero (singular).
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);

// Inverse from the LU factors of dgetrf_. lwork >= n; info > 0: singular.
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork,
             int* info);

// Cholesky factorisation of a symmetric positive-definite matrix in place;
// uplo "L" or "U" selects the triangle. info > 0: the leading minor of that
// order is not positive definite.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uplo_len);

// Singular value decomposition A = U S V^T of an M x N matrix; jobu / jobvt
// "A", "S", "O" or "N" choose how much of U and V^T is formed. A is
// destroyed. lwork -1 is a workspace query (the optimum lands in work[0]).
// info > 0: the bidiagonal QR iteration did not converge.
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info,
             size_t jobu_len, size_t jobvt_len);

// Eigenvalues (ascending, in w) and, with jobz "V", orthonormal
// eigenvectors (the columns of A, overwriting it) of a symmetric N x N
// matrix; uplo "L" or "U" selects the triangle read. lwork -1 is a workspace
// query. info > 0: the QL/QR iteration did not converge.
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
            const int* lwork, int* info, size_t jobz_len, size_t uplo_len);

}  // extern "C"
