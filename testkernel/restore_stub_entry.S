// Entry of the restore stub: 32-bit protected mode, paging off, EAX = page number of the image buffer (the
// sleep image's header followed by the image bytes the loader read and decrypted). The stub runs at the
// restore code page the header names; it finds its address with call/pop, as it may be written anywhere.
        .code32
        .section .entry, "ax", @progbits

        .globl rs_entry
rs_entry:                               // image offset 0: the restore code offset is 0
        movl    %eax, %esi              // image buffer page
        movl    %esp, %edi              // the caller's stack pointer, reported
        movl    %ds, %edx
        movl    %edx, %ss               // the pushes below go through the flat data segment
        call    1f
1:      popl    %ebx
        leal    (rs_entry - 1b)(%ebx), %ebx            // run-time address of the stub
        leal    (rs_stack_top - rs_entry)(%ebx), %esp
        pushfl
        popl    %eax
        cld
        pushl   %edi                    // caller esp
        pushl   %eax                    // eflags
        pushl   %ebx                    // where the stub runs
        pushl   %esi                    // image buffer page
        call    rs_main
2:      cli
        hlt
        jmp     2b

        // Image offset 64: the parameter record (restore_stub_params.h), filled in by the image writer.
        .balign 64, 0xcc
        .globl rs_params
rs_params:
        .ascii  "RSTPARM1"
        .fill   88, 1, 0

        // Zeroes the stack below the caller's frame: the frames of the calls that have returned and whatever
        // they spilled there, the unmasked image key and its round keys among them. Interrupts are off, so
        // nothing lives below ESP.
        .text
        .globl  rs_wipe_free_stack
        .hidden rs_wipe_free_stack
        .type   rs_wipe_free_stack, @function
rs_wipe_free_stack:
        call    1f
1:      popl    %edx
        leal    (rs_stack_bottom - 1b)(%edx), %edx
        xorl    %eax, %eax
2:      cmpl    %esp, %edx
        jae     3f
        movl    %eax, (%edx)
        addl    $4, %edx
        jmp     2b
3:      ret
        .size   rs_wipe_free_stack, . - rs_wipe_free_stack

        .section .stack, "aw", @progbits
        .balign 16
rs_stack_bottom:
        .skip   16384
        .globl rs_stack_top
rs_stack_top:
