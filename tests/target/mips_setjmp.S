/*
 * setjmp and longjmp without the FPU, for the tests' programs on the emulated
 * MIPS router (o32, static against glibc). Debian's glibc for MIPS is
 * hard-float: its setjmp saves the FPU's callee-saved registers and longjmp
 * restores them, and every glibc program calls setjmp as it starts, so on a
 * kernel without an FPU emulator each would die of SIGILL at once. Linked
 * ahead of libc.a, these two take the place of glibc's, in its jump buffer:
 * the program counter at 0, sp at 4, s0-s7 from 8, the frame pointer at 40,
 * gp at 44; the FPU's slots are left alone.
 */
    .abicalls
    .set noreorder
    .text

/* int __sigsetjmp_aux(jmp_buf env, int savemask, int sp, int fp): glibc's
 * setjmp jumps here with t9 set and ra still its caller's. */
    .globl __sigsetjmp_aux
    .type __sigsetjmp_aux, @function
    .ent __sigsetjmp_aux
__sigsetjmp_aux:
    .cpload $25
    sw $31, 0($4)
    sw $6, 4($4)
    sw $16, 8($4)
    sw $17, 12($4)
    sw $18, 16($4)
    sw $19, 20($4)
    sw $20, 24($4)
    sw $21, 28($4)
    sw $22, 32($4)
    sw $23, 36($4)
    sw $7, 40($4)
    sw $28, 44($4)
    /* The signal mask, as glibc's does: __sigjmp_save(env, savemask). */
    lw $25, %call16(__sigjmp_save)($28)
    jr $25
    nop
    .end __sigsetjmp_aux
    .size __sigsetjmp_aux, .-__sigsetjmp_aux

/* void __longjmp(jmp_buf env, int val): back to the setjmp, which returns
 * val (never 0: longjmp has made it 1). */
    .globl __longjmp
    .type __longjmp, @function
    .ent __longjmp
__longjmp:
    lw $16, 8($4)
    lw $17, 12($4)
    lw $18, 16($4)
    lw $19, 20($4)
    lw $20, 24($4)
    lw $21, 28($4)
    lw $22, 32($4)
    lw $23, 36($4)
    lw $29, 4($4)
    lw $30, 40($4)
    lw $28, 44($4)
    lw $31, 0($4)
    jr $31
    move $2, $5
    .end __longjmp
    .size __longjmp, .-__longjmp

    .section .note.GNU-stack, "", @progbits
