#!/usr/bin/perl
# Mail::DKIM as an independent DKIM signer and verifier for the tests.
#
# verify MESSAGE KEYDIR: checks every DKIM-Signature of MESSAGE; the key of selector S is the record
# text in KEYDIR/S.txt. Prints one line per signature: "<index> pass" or "<index> fail (<details>)".
# sign MESSAGE KEYFILE SELECTOR DOMAIN CANONICALIZATION: prints MESSAGE with a new DKIM-Signature
# field on top, signed with rsa-sha256 over From, To, Subject and Date.
use strict;
use warnings;

use Mail::DKIM::Signer;
use Mail::DKIM::Verifier;
use Net::DNS;

# Answers key queries from the files of the key folder instead of the network.
package TableResolver;

sub new { my ($class, $dir) = @_; return bless { dir => $dir, error => 'NOERROR' }, $class; }

sub send {
    my ($self, $name, $type) = @_;
    my $packet = Net::DNS::Packet->new($name, $type);
    $packet->header->qr(1);
    my ($selector) = split /\./, $name;
    my $path = "$self->{dir}/$selector.txt";
    if (!-e $path) {
        $packet->header->rcode('NXDOMAIN');
        return $packet;
    }
    open my $fh, '<', $path or die "$path: $!";
    local $/;
    my $text = <$fh>;
    close $fh;
    $text =~ s/\s+$//;
    my @chunks = unpack '(A255)*', $text;
    $packet->push(answer => Net::DNS::RR->new(name => $name, type => 'TXT', txtdata => [@chunks]));
    return $packet;
}

sub errorstring { return $_[0]->{error}; }

package main;

sub slurp {
    my ($path) = @_;
    open my $fh, '<:raw', $path or die "$path: $!";
    local $/;
    my $data = <$fh>;
    close $fh;
    return $data;
}

my $mode = shift @ARGV;
my $message = slurp(shift @ARGV);
binmode STDOUT, ':raw';
if ($mode eq 'verify') {
    my $keydir = shift @ARGV;
    Mail::DKIM::DNS::resolver(TableResolver->new($keydir));
    my $dkim = Mail::DKIM::Verifier->new();
    $dkim->PRINT($message);
    $dkim->CLOSE;
    my $i = 0;
    foreach my $sig ($dkim->signatures) {
        my $r = $sig->result;
        my $detail = $sig->result_detail;
        print $i++, ' ', $r eq 'pass' ? 'pass' : "fail ($detail)", "\n";
    }
    exit 0;
}
if ($mode eq 'sign') {
    my ($keyfile, $selector, $domain, $canon) = @ARGV;
    my $dkim = Mail::DKIM::Signer->new(
        Algorithm => 'rsa-sha256',
        Method    => $canon,
        Domain    => $domain,
        Selector  => $selector,
        KeyFile   => $keyfile,
        Headers   => 'from:to:subject:date',
    );
    $dkim->PRINT($message);
    $dkim->CLOSE;
    print $dkim->signature->as_string, "\015\012", $message;
    exit 0;
}
exit 2;
